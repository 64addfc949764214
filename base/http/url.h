#pragma once
// URLs, query strings and their escaping, with the platform's rules: "+" is a space in queries,
// an invalid escape is an error ("invalid URL escape \"%zz\""), and encoded queries list keys in
// ascending order.
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::http {

// The values of one key, in order of appearance. Copies share the texts until one of them is
// changed (copy on write), so that a request's query, its form and its argument set hold one
// copy of each value between them. A list is read and changed by one thread at a time.
class ValueList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  ValueList() = default;
  ValueList(std::initializer_list<std::string> v) : ValueList(std::vector<std::string>(v)) {}
  ValueList(std::vector<std::string> v);

  const std::vector<std::string>& get() const;
  operator const std::vector<std::string>&() const { return get(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  size_t size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& front() const { return get().front(); }
  const std::string& back() const { return get().back(); }
  const std::string& operator[](size_t i) const { return get()[i]; }

  void push_back(std::string v);
  // Adds the values of more; an empty list takes them over without a copy.
  void Append(const ValueList& more);
  void clear() { v_.reset(); }

  friend bool operator==(const ValueList& a, const ValueList& b) { return a.get() == b.get(); }
  friend bool operator==(const ValueList& a, const std::vector<std::string>& b) { return a.get() == b; }

 private:
  std::shared_ptr<std::vector<std::string>> v_;
};

// Form or query values: key -> values in order of appearance.
class Values {
 public:
  using Map = std::map<std::string, ValueList>;

  std::string Get(std::string_view key) const;  // first value or ""
  const std::vector<std::string>& List(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=x+y", keys ascending, values in order.
  std::string Encode() const;

  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }
  Map& map() { return values_; }
  const Map& map() const { return values_; }

 private:
  Map values_;
};

// Parses "a=1&b=2" into out (adding to what is there). Pairs that fail keep parsing; the first
// failure is returned (a ";" in a key or value is refused as the platform does).
Error ParseQuery(std::string_view query, Values& out);

std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Decode "%XX" (and "+" as a space for queries).
Error QueryUnescape(std::string_view s, std::string& out);
Error PathUnescape(std::string_view s, std::string& out);

// A parsed URL, with the platform's fields. path is decoded; raw_path keeps the encoded form when
// it differs; a rootless URL with a scheme keeps its rest in opaque ("mailto:a@b.c").
struct URL {
  std::string scheme;
  std::string opaque;
  std::string user_info;  // "user:pass", encoded
  std::string host;       // decoded; "host" or "host:port" ("[::1]:80" for IPv6)
  std::string path;
  std::string raw_path;
  bool omit_host = false;    // "file:/p": no "//" when written back
  bool force_query = false;  // "/p?": the "?" is kept though the query is empty
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The host without port (and without IPv6 brackets), and the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // Path (encoded) and query as sent in a request line: "/a%20b?x=1"; "/" when the path is empty.
  std::string RequestURI() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Whole URL as text.
  std::string String() const;
  // The URL without its query and fragment: safe to put into error texts.
  std::string Redacted() const;
  Values Query() const;  // parse failures are ignored
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses an absolute URL or a reference ("http://h:1/p?q", "/p?q"). Errors read as the
// platform's: `parse "http://h:x/": invalid port ":x" after host` (the query is left out).
Error ParseURL(std::string_view text, URL& out);
// Parses a request target (origin form "/p?q", absolute form, or "*"): anything without control
// characters or a bad escape in the path is accepted, as the platform does; the fragment is not
// split off.
Error ParseRequestURI(std::string_view text, URL& out);

// The platform's path cleaning: "//a/./b/../c" -> "/a/c"; "" -> ".".
std::string CleanPath(std::string_view p);

}  // namespace base::http
