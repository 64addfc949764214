// URL parsing against the platform's rules, and request targets as the server sees them.
#include "base/http/url.h"

#include <gtest/gtest.h>

#include "base/http/http_test_util.h"
#include "base/http/request.h"

namespace base::http {
namespace {

using testing::Text;

// Targets that clients send without percent-encoding them.
const std::vector<std::string> kPlainTargets = {
    "/api/echo?n=1&x=[1]", "/api/echo?x={a}", "/api/echo?q=a|b", "/api/echo?name=\xc3\xa9",
    "/api/echo?x=\"q\"",   "/a|b",            "/{x}",            "/\xc3\xa9",
    "/a^b`c<d>",           "/p?q#f",          "/p?bad=%zz",      "/p?",
};

// Checks the decoded path, the encoded path, and the full request URI. Escapes as the sender wrote
// them ("%7c") are kept, while raw '|', braces and UTF-8 bytes are escaped in upper case.
// "//u@/a/b" shows that a request target starting with "//" is a path, not an authority.
TEST(Url, RequestTargetsThePlatformAccepts) {
  struct Case {
    std::string in, path, escaped, request_uri;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/echo?n=1&x=[1]", "/api/echo", "/api/echo", "/api/echo?n=1&x=[1]"},
           {"/a|b", "/a|b", "/a%7Cb", "/a%7Cb"},
           {"/{x}", "/{x}", "/%7Bx%7D", "/%7Bx%7D"},
           {"/\xc3\xa9", "/\xc3\xa9", "/%C3%A9", "/%C3%A9"},
           {"/a%7cb", "/a|b", "/a%7cb", "/a%7cb"},  // the sender's own encoding is kept
           {"/p?", "/p", "/p", "/p?"},
           {"/p?q#f", "/p", "/p", "/p?q#f"},  // no fragment in a request target
           {"//u@/a/b", "//u@/a/b", "//u@/a/b", "//u@/a/b"},
           {"*", "*", "*", "*"},
           {"http://h:1/x?y", "/x", "/x", "/x?y"},
       }) {
    URL u;
    ASSERT_EQ(Text(ParseRequestURI(c.in, u)), "<nil>") << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.EscapedPath(), c.escaped) << c.in;
    EXPECT_EQ(u.RequestURI(), c.request_uri) << c.in;
  }
  // Every plain target must parse, including "/p?bad=%zz", because the query is never decoded
  // here.
  for (const std::string& t : kPlainTargets) {
    URL u;
    EXPECT_EQ(Text(ParseRequestURI(t, u)), "<nil>") << t;
  }
}

// Each message carries the parse "..." prefix. For "/a?b=\x7f" the quoted text stops at the '?',
// so the query stays out of the message even when the fault lies in it.
TEST(Url, RequestTargetsThePlatformRefuses) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "parse \"\": empty url"},
           {"no-slash", "parse \"no-slash\": invalid URI for request"},
           {"/a\x01", "parse \"/a\\x01\": net/url: invalid control character in URL"},
           {"/a?b=\x7f", "parse \"/a\": net/url: invalid control character in URL"},
           {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
           {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
           {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
       }) {
    URL u;
    EXPECT_EQ(Text(ParseRequestURI(in, u)), want) << in;
  }
}

// Sends each target on its own raw connection and expects 200; then a bad escape in the path must
// be answered with 400.
TEST(Url, ServerAnswersPlainTargets) {
  testing::TestServer s(MakeHandler([](ResponseWriter& w, Request& r) { w.Write(r.url.path); }));
  for (const std::string& t : kPlainTargets) {
    testing::RawConn c(s.server.Port());
    c.Send("GET " + t + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200) << t;
  }
  testing::RawConn c(s.server.Port());
  c.Send("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 400);
}

// Host keeps its brackets, its port and the decoded zone "%en0", and String escapes the zone back
// to "%25". A space in the path is escaped on output while one in the query is written raw. "HTTP"
// is lowered to "http".
TEST(Url, ParseFields) {
  struct Case {
    std::string in, scheme, host, path, raw_query, fragment, string;
  };
  for (const Case& c : std::vector<Case>{
           {"http://h/a b", "http", "h", "/a b", "", "", "http://h/a%20b"},
           {"http://h/?a=b c", "http", "h", "/", "a=b c", "", "http://h/?a=b c"},
           {"http://h/p?q#f#g", "http", "h", "/p", "q", "f#g", "http://h/p?q#f%23g"},
           {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "/", "", "", "http://[fe80::1%25en0]/"},
           {"http://[::1]:99/", "http", "[::1]:99", "/", "", "", "http://[::1]:99/"},
           {"mailto:a@b.c", "mailto", "", "", "", "", "mailto:a@b.c"},
           {"//u@/a/b", "", "", "/a/b", "", "", "//u@/a/b"},
           {"http://%C3%A9.example/", "http", "\xc3\xa9.example", "/", "", "", "http://%C3%A9.example/"},
           {"file:///etc", "file", "", "/etc", "", "", "file:///etc"},
           {"file:/etc", "file", "", "/etc", "", "", "file:/etc"},
           {"/p?", "", "", "/p", "", "", "/p?"},
           {"./a:b", "", "", "./a:b", "", "", "./a:b"},
           {"HTTP://h/#a%20b", "http", "h", "/", "", "a b", "http://h/#a%20b"},
       }) {
    URL u;
    ASSERT_EQ(Text(ParseURL(c.in, u)), "<nil>") << c.in;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
    EXPECT_EQ(u.raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u.fragment, c.fragment) << c.in;
    EXPECT_EQ(u.String(), c.string) << c.in;
  }
  // The same URL is reused; Parse resets it first, so no field carries over from the previous
  // parse.
  URL u;
  ASSERT_EQ(ParseURL("mailto:a@b.c", u), nullptr);
  EXPECT_EQ(u.opaque, "a@b.c");
  ASSERT_EQ(ParseURL("//u@/a/b", u), nullptr);
  EXPECT_EQ(u.user_info, "u");
  // ':' and '@' inside the user or the password come back re-escaped, so they cannot split the
  // parts when the text is read again.
  ASSERT_EQ(ParseURL("http://u%3Ax:p%40w@h/", u), nullptr);
  EXPECT_EQ(u.user_info, "u%3Ax:p%40w");
}

// Covers a port taken from the first ':', stray text after ']', and a scheme that makes a rootless
// rest valid ("a:b/c"). The last case checks that control bytes are found before escapes, and that
// the token in the query stays out of the message.
TEST(Url, ParseErrors) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {":foo", "parse \":foo\": missing protocol scheme"},
           {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
           {"http://h:80:80/", "parse \"http://h:80:80/\": invalid port \":80:80\" after host"},
           {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
           {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
           {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
           {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
           {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
           {"a:b/c", "<nil>"},  // "a" is a scheme, the rest opaque
           {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
           {"http://a^b@h/", "parse \"http://a^b@h/\": net/url: invalid userinfo"},
           {"http://h/%,\"", "parse \"http://h/%,\\\"\": invalid URL escape \"%,\\\"\""},
           {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
           {"http://h/p?token=s3cret%zz\x01", "parse \"http://h/p\": net/url: invalid control character in URL"},
       }) {
    URL u;
    EXPECT_EQ(Text(ParseURL(in, u)), want) << in;
  }
}

// A ';' wins over an escape error even when the escape error comes first; between two escape
// errors, the first one is kept.
TEST(Url, QueryErrors) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"a=%,\"", "invalid URL escape \"%,\\\"\""},
           {"a=%zz&b=1;c", "invalid semicolon separator in query"},
           {"a;b&c=%zz", "invalid semicolon separator in query"},
           {"c=%zz&d=%yy", "invalid URL escape \"%zz\""},
       }) {
    Values v;
    EXPECT_EQ(Text(ParseQuery(in, v)), want) << in;
  }
  Values v;
  // "a=%zz" and "b=1;c" are dropped; "d=x+y" decodes to "x y" and encodes back with '+'.
  ParseQuery("a=%zz&b=1;c&d=x+y", v);
  EXPECT_EQ(v.Encode(), "d=x+y");  // the good pairs are kept
}

}  // namespace
}  // namespace base::http
