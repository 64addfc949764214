#pragma once
// Wildcard patterns matched against whole texts in one left-to-right pass, without backtracking.
//
// Simple syntax: "*" any run of characters, "?" one character (none only at the end of the text).
// Extended syntax adds "+" (one or more), "." (exactly one), backslash escapes of "*?+.\" and the
// lazy forms "*?" and "+?". A literal after "*" or "+" is found at its last occurrence in the rest
// of the text (greedy) or at its first (lazy); the first literal of a pattern is anchored.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace globra {

class Matcher;

// Applied to the matcher before the pattern is parsed.
using Option = std::function<void(Matcher&)>;

// Folds upper-case letters of several alphabets to lower case, in the pattern and in the text.
void CaseInsensitive(Matcher& m);
// Turns on the extended syntax.
void Extended(Matcher& m);

// A pair of byte offsets into the matched text; (-1, -1) when unset.
struct Capture {
  std::ptrdiff_t start = -1;
  std::ptrdiff_t end = -1;
  bool operator==(const Capture&) const = default;
};

class Matcher {
 public:
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Whether the whole text matches. Safe to call from several threads at once.
  bool Match(std::string_view text) const;

  // The pattern in extended syntax, rebuilt from the compiled rules.
  std::string String() const;

  // The text of the last successful match (empty after a failed one) and its captures: pair 0 is
  // the whole text, then one pair per wildcard. Both describe the call that ended last.
  std::string Subject() const;
  std::vector<Capture> Captures() const;

 private:
  struct Rule {
    std::string verb;       // wildcard characters; empty for a literal
    bool stop = false;      // lazy "*" or "+"
    std::u32string subj;    // literal characters, folded when fold_ is on
    std::size_t slen = 0;   // UTF-8 length of subj
  };

  Matcher() = default;
  friend void CaseInsensitive(Matcher& m);
  friend void Extended(Matcher& m);
  friend std::pair<std::shared_ptr<Matcher>, base::Error> Compile(std::string_view pattern,
                                                                 std::initializer_list<Option> options);

  base::Error Parse(std::string_view pattern);
  void Record(std::string_view text, std::vector<Capture> catches, bool matched) const;

  std::vector<Rule> rules_;
  std::size_t window_ = 0;  // longest literal, in characters
  std::size_t wildcards_ = 0;
  bool fold_ = false;
  bool extm_ = false;

  mutable std::mutex mu_;
  mutable std::string subj_;
  mutable std::vector<Capture> catch_;
};

// Compiles a pattern; on failure the matcher is null and the error says why.
std::pair<std::shared_ptr<Matcher>, base::Error> Compile(std::string_view pattern,
                                                         std::initializer_list<Option> options = {});

}  // namespace globra
