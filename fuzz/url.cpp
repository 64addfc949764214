// URL, query, form, cookie and media-type parsing over one text.
#include <algorithm>
#include <map>

#include "base/http/cookie.h"
#include "base/http/header.h"
#include "base/http/mime.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {
namespace {

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void Url(const std::string& text) {
  base::http::URL u;
  if (!base::http::ParseURL(text, u)) {
    u.String();
    u.Redacted();
    u.RequestURI();
    u.Hostname();
    u.Port();
    u.Query();
  }
  base::http::URL r;
  if (!base::http::ParseRequestURI(text, r)) r.RequestURI();
  base::http::CleanPath(text);
}

void Query(const std::string& text) {
  base::http::Values q;
  base::http::ParseQuery(text, q);
  // What was kept encodes to a query that parses back whole.
  base::http::Values back;
  KV_FUZZ_CHECK(!base::http::ParseQuery(q.Encode(), back));
  KV_FUZZ_CHECK(back.map() == q.map());

  std::string plain;
  if (!base::http::QueryUnescape(text, plain)) {
    std::string again;
    KV_FUZZ_CHECK(!base::http::QueryUnescape(base::http::QueryEscape(plain), again) && again == plain);
  }
  if (!base::http::PathUnescape(text, plain)) {
    std::string again;
    KV_FUZZ_CHECK(!base::http::PathUnescape(base::http::PathEscape(plain), again) && again == plain);
  }
}

void Form(const std::string& text) {
  base::http::Request r("POST", "/f?x=1&y=%zz", text);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.ParseForm();
  r.FormValue("x");
}

void Cookies(const std::string& text) {
  base::http::Header h;
  h.Add("Cookie", text);
  h.Add("Cookie", "sid=1");
  for (const auto& c : base::http::ReadCookies(h)) c.String();
  base::http::ReadCookies(h, "sid");
}

void MediaType(const std::string& text) {
  std::string type;
  std::map<std::string, std::string> params;
  if (base::http::ParseMediaType(text, type, params)) return;
  // A parsed type written out again reads back as the same type with the same parameters. The
  // writer has no form for an empty name (a bare "*0=x" continuation gives one) or for controls.
  if (!std::all_of(params.begin(), params.end(), [](const auto& p) { return !p.first.empty() && Printable(p.second); })) return;
  std::string type2;
  std::map<std::string, std::string> params2;
  KV_FUZZ_CHECK(!base::http::ParseMediaType(base::http::FormatMediaType(type, params), type2, params2));
  KV_FUZZ_CHECK(type2 == type && params2 == params);
}

}  // namespace

int FuzzUrl(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Url(text);
  Query(text);
  Form(text);
  Cookies(text);
  MediaType(text);
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzUrl)
