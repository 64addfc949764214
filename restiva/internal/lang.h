#pragma once
// The framework's reply language: a registry of languages with the framework's message table,
// matching of "Accept-Language" against it, and the per-request printer that formats message
// templates with the language's number conventions.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http/request.h"

namespace restiva::internal {

inline constexpr std::string_view kDefaultLanguage = "en";

// Formats printf-style templates for one reply language: integers under "%d" and "%v" are
// grouped by thousands; texts are written unchanged and nothing is translated. Made per request.
class Printer {
 public:
  explicit Printer(std::string tag);
  const std::string& Tag() const { return tag_; }
  std::string Sprintf(std::string_view format, std::span<const base::Value> args) const;
  std::string Sprintf(std::string_view format, std::initializer_list<base::Value> args) const {
    return Sprintf(format, std::span<const base::Value>(args.begin(), args.size()));
  }

 private:
  std::string tag_;
  base::FormatOptions opts_;
};

using PrinterPtr = std::shared_ptr<const Printer>;

// A printer for a language tag; an empty or unparsable tag gives English.
PrinterPtr NewPrinter(std::string_view tag);

// Formats through the printer when there is one, plainly otherwise.
std::string Format(const Printer* p, std::string_view format, std::span<const base::Value> args);

using MessageTable = std::vector<std::pair<std::string, std::string>>;

// The framework's English templates with their Simplified Chinese texts, in registration order.
const MessageTable& FrameworkMessages();

// The best registered language for an "Accept-Language" header, in its canonical form;
// English when the header is missing, unparsable or matches nothing.
std::string MatchPreferredLanguage(std::string_view accept_language);
// The reply language of a request, from its "Accept-Language" header.
inline std::string MatchPreferredLanguage(const base::http::Request& r) {
  return MatchPreferredLanguage(r.header.Get("Accept-Language"));
}

// A weighted "Accept-Language" list in order of preference (entries with q=0 dropped);
// false when the header cannot be parsed.
bool ParseAcceptLanguage(std::string_view header, std::vector<std::string>& tags);

namespace detail {
// Files a language and rebuilds the matcher; the framework registers "zh-Hans" itself.
void registerLanguage(std::string tag, MessageTable table);
// Rebuilds the matcher from the registered tags, `preferred` first when given (name kept as
// the framework has always spelled it).
void updateLangaugeMatcher(std::string_view preferred = {});
}  // namespace detail

}  // namespace restiva::internal
