/*
 * Canonicalises header names and builds the Header map on top of them. Every accessor passes its
 * key through CanonicalHeaderKey first, so "x-token" and "X-TOKEN" reach the same entry.
 */
#include "base/http/header.h"

namespace base::http {
namespace {

bool IsTokenByte(unsigned char c) {
  // Token bytes are ASCII letters, digits and these specials; every byte above 127 fails, so a
  // non-ASCII name is returned untouched.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// A shared empty list lets Values return a reference even for an absent key.
const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  // Upper-cases a letter at the start or right after '-' and lower-cases the others, so
  // "x-FORWARDED" becomes "X-Forwarded".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  // A field that is present but has an empty value list also reads as "".
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  return it == fields_.end() ? NoValues() : it->second;
}

bool Header::Has(std::string_view key) const { return fields_.count(CanonicalHeaderKey(key)) > 0; }

// Replaces every earlier value of the field with the single new one.
void Header::Set(std::string_view key, std::string value) {
  auto& v = fields_[CanonicalHeaderKey(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { fields_.erase(CanonicalHeaderKey(key)); }

}  // namespace base::http
