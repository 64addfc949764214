#pragma once
// JSON in the original platform's forms, over the one JSON type of the project.
//
// Writing: objects keep insertion order (records are built in declaration order) unless
// sort_keys asks for ascending byte order (map-like values); "<" ">" "&" and U+2028/U+2029
// become \u003c-style escapes; invalid UTF-8 becomes \ufffd; floats print as plain digits
// for 1e-6 <= |f| < 1e21 and in exponent form ("1e+21", "1e-7") outside; indentation is
// four spaces per level with empty containers as "{}" and "[]".
//
// Reading: integers stay exact (int64, else uint64; only literals beyond both become a
// double), errors carry the platform's texts ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value").
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Json = nlohmann::ordered_json;

struct WriteOptions {
  bool indent = false;            // four spaces per level, "key": value
  bool escape_html = true;        // "<" ">" "&" as \u003c \u003e \u0026
  bool sort_keys = false;         // every object, at every depth, in ascending byte order
  bool sort_top_keys = false;     // only the outermost object so (a map of values in their own order)
  bool trailing_newline = false;  // the stream encoder's form: one "\n" after the value
  // With indent: the level the value itself sits at, so a value can be written straight into an
  // indented outer object (1 for a member of the outermost object). Its first line is not indented.
  int base_depth = 0;
};

// A value the platform's encoder refuses (NaN and infinities): "json: unsupported value: NaN".
class UnsupportedValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the text of `v` to `out`. Throws UnsupportedValue for NaN or an infinity.
void Write(std::string& out, const Json& v, const WriteOptions& opts = {});

inline std::string Marshal(const Json& v, const WriteOptions& opts = {}) {
  std::string out;
  Write(out, v, opts);
  return out;
}

// The indented form (four spaces), as MarshalIndent(v, "", "    ") writes it.
inline std::string MarshalIndent(const Json& v, WriteOptions opts = {}) {
  opts.indent = true;
  std::string out;
  Write(out, v, opts);
  return out;
}

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

// Appends a float in the encoder's form. Throws UnsupportedValue for NaN or an infinity.
void AppendFloat(std::string& out, double f);
inline std::string FormatFloat(double f) {
  std::string out;
  AppendFloat(out, f);
  return out;
}

// Puts the members of every object in `v`, at every depth, in ascending byte order.
void SortKeys(Json& v);

// A deep copy. The JSON type's own copy recurses once per level, and a value as deep as the
// reader accepts can overflow a thread's stack that way: copy values that came from outside
// with this one.
Json Copy(const Json& v);

struct ReadOptions {
  // A text of more values than this (every object, array and scalar counts, the outermost one
  // too) fails with TooManyValues as soon as the reader meets the first one too many, so what it
  // builds stays within the bound whatever the text's size; 0: no bound. What a value costs
  // decoded is far more than its text (an empty object in an array: 3 bytes of text, some 60
  // decoded): a bound in bytes alone does not bound the decode.
  size_t max_values = 0;
  // The most the decode may hold of the heap at once, in bytes as the allocator hands them out
  // (its chunk headers and rounding, a container's room to grow and the old block while it moves,
  // the keys of an object's index, the reader's own stack): past it the read fails with TooLarge
  // before it takes the block that would pass it. A value count does not bound this: an object's
  // member with a long key costs ten times an element of a list of numbers. 0: no bound.
  size_t max_bytes = 0;
  // When set, receives the most the decode held at once, as max_bytes counts it, also when it
  // failed. A name given twice keeps counting its first value, which the second frees: the count
  // is never below what was held.
  size_t* most_held = nullptr;
};

// The failure of a read past ReadOptions::max_values.
class TooManyValues : public ErrorValue {
 public:
  explicit TooManyValues(size_t limit) : limit_(limit) {}
  std::string Error() const override;
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
};
// The TooManyValues that err is, or null.
const TooManyValues* AsTooManyValues(const Error& err);

// The failure of a read past ReadOptions::max_bytes: "json: value too large to decode (more
// than N bytes decoded)".
class TooLarge : public ErrorValue {
 public:
  explicit TooLarge(size_t limit) : limit_(limit) {}
  std::string Error() const override;
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
};
// The TooLarge that err is, or null.
const TooLarge* AsTooLarge(const Error& err);

// Hands the allocator's free pages back to the system. What a large decode took comes back to
// the allocator in small blocks scattered among its arenas, which it keeps resident; call this
// once the tree and its text are freed. One runs at a time: a call that finds one running
// leaves the work to it, which goes round once more.
void GiveBackFreed();
// Texts and decodes smaller than this are not worth a GiveBackFreed.
inline constexpr size_t kGiveBackBytes = size_t{4} << 20;

// Parses one JSON text. Whitespace may surround the value; anything else after it is an
// error. Strings with invalid UTF-8 or lone surrogates get U+FFFD, as the platform does.
// On failure `out` is left unchanged and the error carries the platform's text.
Error Unmarshal(std::string_view text, Json& out, const ReadOptions& opts = {});

// As Unmarshal, and when the text is an object, raw[i] is the text of the value of out's
// member i as written (no surrounding whitespace; a name given twice: its last value), a view
// into `text`.
// The views are counted against opts.max_bytes as the decode's own.
Error UnmarshalRawMembers(std::string_view text, Json& out, std::vector<std::string_view>& raw,
                          const ReadOptions& opts = {});

// As Unmarshal, but throws DecodeError.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& text, size_t offset) : std::runtime_error(text), offset_(offset) {}
  // Bytes read before the error.
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};
Json Parse(std::string_view text);

// The decoder's text for a JSON value that does not fit the Go type it is decoded into:
// "json: cannot unmarshal string into Go value of type int". `value` is the JSON kind as the
// platform names it ("string", "number", "number 1.5", "bool", "array", "object"). With a
// `field` ("netStats.online": the record type, then the member path) the text names it:
// "json: cannot unmarshal string into Go struct field netStats.online of type int".
std::string UnmarshalTypeErrorText(std::string_view value, std::string_view go_type, std::string_view field = {});
// The platform's name for the JSON kind of `v` in that text ("number" for any number).
std::string_view KindName(const Json& v);

}  // namespace base::json
