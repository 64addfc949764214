// Text-level pieces of the HTTP layer: header keys, URLs and queries, media types, sniffing,
// cookies, multipart bodies and gzip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http/cookie.h"
#include "base/http/gzip.h"
#include "base/http/header.h"
#include "base/http/http_test_util.h"
#include "base/http/mime.h"
#include "base/http/multipart.h"
#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/http/url.h"

namespace base::http {
namespace {

using testing::Text;

// Each pair is an input and its canonical key; a space or a non-ASCII byte keeps the key as given,
// while a trailing '-' is still canonicalised.
TEST(Header, CanonicalKeysAndCaseInsensitiveLookUp) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"traceparent", "Traceparent"},
           {"a-b-", "A-B-"}, {"has space", "has space"}, {"é-x", "é-x"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
  Header h;
  // Both adds land in one field whatever their case, and Get returns the first of them.
  h.Add("x-token", "a");
  h.Add("X-TOKEN", "b");
  EXPECT_EQ(h.Get("X-Token"), "a");
  EXPECT_EQ(h.Values("x-token"), (std::vector<std::string>{"a", "b"}));
  // Set replaces both earlier values.
  h.Set("x-token", "c");
  EXPECT_EQ(h.Values("X-Token"), std::vector<std::string>{"c"});
  h.Del("X-TOKEN");
  EXPECT_FALSE(h.Has("x-token"));
}

TEST(Url, QueryParsingAndEncoding) {
  Values v;
  // The query mixes good pairs with a bad escape and a cut-off one. Only the first error is
  // reported, but every pair that decodes is kept.
  EXPECT_EQ(Text(ParseQuery("a=1&b=x+y&a=2&c=%41%zz&d&=e&&f=%2", v)), "invalid URL escape \"%zz\"");
  EXPECT_EQ(v.List("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_FALSE(v.Has("c"));  // a bad pair is dropped, the rest kept
  // A key without '=' is present with an empty value, and "=e" is stored under the empty key.
  EXPECT_TRUE(v.Has("d"));
  EXPECT_EQ(v.Get(""), "e");
  // The value "%2" is a truncated escape, so f is dropped as well, even though its error is not
  // the one returned.
  EXPECT_FALSE(v.Has("f"));

  Values semi;
  // A ';' is refused as a separator, yet the following '&' pair c=3 still parses.
  EXPECT_EQ(Text(ParseQuery("a=1;b=2&c=3", semi)), "invalid semicolon separator in query");
  EXPECT_EQ(semi.Get("c"), "3");

  Values out;
  out.Add("b", "x y");
  out.Add("a", "1&2");
  out.Add("a", "é");
  // Encode sorts keys, keeps each key's values in insertion order, escapes '&' and UTF-8 bytes,
  // and turns spaces into '+'.
  EXPECT_EQ(out.Encode(), "a=1%262&a=%C3%A9&b=x+y");
  EXPECT_EQ(PathEscape("a b/c?"), "a%20b%2Fc%3F");
}

TEST(Url, CleanPath) {
  // Paths are cleaned lexically: "" gives ".", '..' cannot climb above a leading '/', and a
  // relative path keeps a '..' it cannot resolve.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"},
           {"a/../..", ".."}, {"./", "."}, {"/a/b/..", "/a"}, {"abc/./../def", "def"}}) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

TEST(Url, ParseAndPrint) {
  URL u;
  // The scheme is lower-cased, the user info and fragment are split off, and the path is stored
  // decoded.
  ASSERT_EQ(ParseURL("HTTP://user:pw@host.example:8080/a%20b/c?x=1&t=secret#frag", u), nullptr);
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.Hostname(), "host.example");
  EXPECT_EQ(u.Port(), "8080");
  EXPECT_EQ(u.path, "/a b/c");
  EXPECT_EQ(u.RequestURI(), "/a%20b/c?x=1&t=secret");
  EXPECT_EQ(u.Redacted(), "http://host.example:8080/a%20b/c");  // no query, no user info
  EXPECT_EQ(u.Query().Get("t"), "secret");

  // An escaped '/' decodes into the path, so "/p%2Fq/r" and "/p/q/r" share one path and differ
  // only in EscapedPath.
  ASSERT_EQ(ParseRequestURI("/p%2Fq/r?z", u), nullptr);
  EXPECT_EQ(u.path, "/p/q/r");
  EXPECT_EQ(u.EscapedPath(), "/p%2Fq/r");  // the encoded form is kept when it differs
  // A target that does not begin with '/' is refused.
  EXPECT_NE(ParseRequestURI("no-slash", u), nullptr);

  // The brackets of an IPv6 literal are stripped from Hostname, and the port is read after them.
  ASSERT_EQ(ParseURL("http://[::1]:99/", u), nullptr);
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "99");
}

TEST(Mime, ParseMediaType) {
  struct Case {
    std::string in, type, err;
    std::map<std::string, std::string> params;
  };
  // Each case gives an input, the expected type, the error text ("<nil>" for none) and the
  // parameters. Type and parameter names are lower-cased, values keep their case, and quoted
  // values may hold spaces and ';'. An invalid parameter keeps the type, but a duplicate name
  // clears both type and parameters.
  for (const Case& c : std::vector<Case>{
           {"text/HTML; Charset=UTF-8", "text/html", "<nil>", {{"charset", "UTF-8"}}},
           {"multipart/form-data; boundary=\"a b;c\"", "multipart/form-data", "<nil>", {{"boundary", "a b;c"}}},
           {"application/json;", "application/json", "<nil>", {}},
           {"", "", "mime: no media type", {}},
           {"text", "text", "<nil>", {}},
           {"text/", "", "mime: expected token after slash", {}},
           {"te xt/plain", "", "mime: expected slash after first token", {}},
           {"text/plain x", "", "mime: unexpected content after media subtype", {}},
           {"text/plain; a", "text/plain", "mime: invalid media parameter", {}},
           {"text/plain; a=1; A=2", "", "mime: duplicate parameter name", {}},
       }) {
    std::string type;
    std::map<std::string, std::string> params;
    EXPECT_EQ(Text(ParseMediaType(c.in, type, params)), c.err) << c.in;
    EXPECT_EQ(type, c.type) << c.in;
    EXPECT_EQ(params, c.params) << c.in;
  }
  // The type is lower-cased and a value holding a space is quoted.
  EXPECT_EQ(FormatMediaType("Multipart/Form-Data", {{"boundary", "a b"}}), "multipart/form-data; boundary=\"a b\"");
}

TEST(Mime, ParseMediaTypeJoinsExtendedParameters) {
  using Params = std::map<std::string, std::string>;
  // Extended parameters of the form name*=charset'lang'value are percent-decoded. Numbered pieces
  // name*0, name*1 and so on are joined in order, and only pieces marked with a trailing '*' are
  // decoded, so in the fifth case the plain piece d*2=%41 stays "%41".
  for (auto [in, want] : std::vector<std::pair<std::string, Params>>{
           {"attachment; filename*=UTF-8''a%20b", {{"filename", "a b"}}},
           {"attachment; filename*=us-ascii'en'x%2Ey", {{"filename", "x.y"}}},
           {"form-data; d*0=1", {{"d", "1"}}},
           {"form-data; d*0=\"a \"; d*1=b; d*2=c", {{"d", "a bc"}}},
           {"form-data; d*0*=UTF-8''%C3%A9; d*1*=%20x; d*2=%41", {{"d", "\xc3\xa9 x%41"}}},
           // The extended form wins over the plain one.
           {"attachment; filename=plain; filename*=UTF-8''fancy", {{"filename", "fancy"}}},
           // Pieces after a gap are left out; a name without a first piece is dropped.
           {"a; d*0=x; d*2=z", {{"d", "x"}}},
           {"a; d*1=y", {}},
           // Unknown charsets and bad escapes drop the value.
           {"a; f*=latin1''x; g*=UTF-8''%zz; h*=noquotes", {}},
           {"a; d*0*=UTF-8''ok; d*1*=%zz", {{"d", "ok"}}},
       }) {
    std::string type;
    Params params;
    EXPECT_EQ(Text(ParseMediaType(in, type, params)), "<nil>") << in;
    EXPECT_EQ(params, want) << in;
  }
  std::string type;
  std::map<std::string, std::string> params;
  // Piece names are compared without case, so d*0 and D*0 collide as a duplicate.
  EXPECT_EQ(Text(ParseMediaType("a; d*0=x; D*0=y", type, params)), "mime: duplicate parameter name");
}

TEST(Mime, TypesByExtensionAndContent) {
  // Extension look-up ignores case, and text types carry a UTF-8 charset.
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".no-such-ext"), "");

  // Leading whitespace is skipped before HTML and XML markers, and HTML tags match without case.
  // Binary signatures are matched at their own offsets. Text holding the control byte \x01 falls
  // to application/octet-stream, while JSON stays plain text and empty input is plain text too.
  for (auto [data, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "text/plain; charset=utf-8"},
           {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
           {"<HtMl>", "text/html; charset=utf-8"},
           {"<htmlx", "text/plain; charset=utf-8"},  // a tag needs its terminator
           {" <?xml version", "text/xml; charset=utf-8"},
           {"%PDF-1.4", "application/pdf"},
           {"\x89PNG\r\n\x1a\n....", "image/png"},
           {"\xff\xd8\xff\xe0", "image/jpeg"},
           {"GIF89a...", "image/gif"},
           {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
           {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
           {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom", 24), "video/mp4"},
           {"{\"a\":1}", "text/plain; charset=utf-8"},
           {std::string("ab\x01", 3), "application/octet-stream"},
       }) {
    EXPECT_EQ(DetectContentType(data), want) << data;
  }
}

TEST(Cookie, ReadAndWrite) {
  Header h;
  // A name holding a space and a value holding a backslash are both dropped. Surrounding quotes
  // are stripped, and an empty value is kept.
  h.Add("Cookie", "Lang=zh; t=\"quoted\"; bad name=1; empty=; semi=a\\b; x=1");
  // Values from every Cookie header are read, in order.
  h.Add("Cookie", "second=2");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : ReadCookies(h)) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Lang", "zh"}, {"t", "quoted"}, {"empty", ""}, {"x", "1"}, {"second", "2"}}));
  // Filtering by name returns only the matching cookie.
  EXPECT_EQ(ReadCookies(h, "x").size(), 1u);

  Cookie c;
  c.name = "sid";
  c.value = "a b";
  c.path = "/";
  // A negative max_age is written as Max-Age=0, and the value with a space is quoted.
  c.max_age = -1;
  c.http_only = true;
  c.same_site = Cookie::SameSite::Lax;
  EXPECT_EQ(c.String(), "sid=\"a b\"; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  c.name = "bad name";
  // An invalid name makes String return the empty string.
  EXPECT_EQ(c.String(), "");
}

// The text file holds a line that resembles a boundary, to check the parser does not split on it.
// The 100000-byte part is far beyond the 1000 bytes of memory given in the tests below.
std::string MultipartBody(const std::string& boundary) {
  MultipartWriter mw(boundary);
  mw.WriteField("name", "report.txt");
  mw.WriteField("name", "second");
  mw.WriteFile("file", "dir/report.txt", "hello\r\n--not-the-boundary\r\nworld", "text/plain");
  mw.WriteFile("big", "big.bin", std::string(100000, 'z'));
  return mw.Finish();
}

Request MultipartRequest(const std::string& body, const std::string& boundary, const std::string& target = "/u?q=1") {
  Request r("POST", target, body);
  r.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  return r;
}

TEST(Multipart, FormWithFilesInMemoryAndOnDisk) {
  const std::string boundary = "XyZ";
  Request r = MultipartRequest(MultipartBody(boundary), boundary);
  // With 1000 bytes of memory the two fields and the small file stay in memory, and only the big
  // file spills.
  ASSERT_EQ(r.ParseMultipartForm(1000), nullptr);
  EXPECT_EQ(r.form.List("name"), (std::vector<std::string>{"report.txt", "second"}));
  EXPECT_EQ(r.form.Get("q"), "1");  // the query is part of the form
  // post_form holds body values only, so the query key is absent.
  EXPECT_FALSE(r.post_form.Has("q"));

  Error err;
  auto f = r.FormFile("file", err);
  ASSERT_TRUE(f) << Text(err);
  EXPECT_EQ(f->filename, "report.txt");
  EXPECT_EQ(f->header.Get("Content-Type"), "text/plain");
  std::string content;
  ASSERT_EQ(f->ReadAll(content), nullptr);
  EXPECT_EQ(content, "hello\r\n--not-the-boundary\r\nworld");
  EXPECT_TRUE(f->InMemory());

  auto big = r.FormFile("big", err);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->InMemory());  // beyond the memory limit: a temporary file
  EXPECT_EQ(big->size, 100000);
  ASSERT_EQ(big->ReadAll(content), nullptr);
  EXPECT_EQ(content, std::string(100000, 'z'));
  EXPECT_EQ(r.FormFile("none", err), nullptr);
  EXPECT_EQ(Text(err), "http: no such file");

  big.reset();
  r.multipart_form.reset();
}

// A file beyond the form's memory goes to the request's FormFiles, has no name, counts what is
// written to it and is closed with the form; one that does not fit fails the form.
TEST(Multipart, FilesBeyondMemoryGoWhereTheRequestSays) {
  // Wraps the temporary store and tracks open descriptors and bytes held, so the test can see how
  // many files exist and can refuse writes beyond most bytes.
  struct Files : FormFiles {
    std::shared_ptr<FormFiles> temp = TempFormFiles();
    std::vector<int> open;
    int64_t held = 0, most = INT64_MAX;
    int Create(Error& err) override {
      int fd = temp->Create(err);
      if (fd >= 0) open.push_back(fd);
      return fd;
    }
    Error Write(int fd, int64_t at, std::string_view data) override {
      // Refusing a write that would push the total past most is how the second parse below is made
      // to fail.
      if (held + static_cast<int64_t>(data.size()) > most) return NewError("no room");
      held += static_cast<int64_t>(data.size());
      return temp->Write(fd, at, data);
    }
    void Close(int fd, int64_t n) override {
      std::erase(open, fd);
      // Close is told how many bytes the file holds, so held drops back by that amount.
      held -= n;
      temp->Close(fd, n);
    }
  };
  const std::string boundary = "XyZ";
  auto files = std::make_shared<Files>();
  {
    Request r = MultipartRequest(MultipartBody(boundary), boundary);
    r.SetFormFiles(files);
    ASSERT_EQ(r.ParseMultipartForm(1000), nullptr);
    ASSERT_EQ(files->open.size(), 1u);  // the big part alone
    EXPECT_EQ(files->held, 100000);
    char link[512] = {};
    // The descriptor's /proc link ends in " (deleted)", which shows the file was unlinked and has
    // no name.
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(files->open[0])).c_str(), link, sizeof link - 1), 0);
    EXPECT_TRUE(std::string_view(link).ends_with(" (deleted)")) << link;
    Error err;
    auto big = r.FormFile("big", err);
    ASSERT_TRUE(big);
    // A reader opened from the file outlives both the file handle and the form, so the descriptor
    // stays open until the reader ends with the block.
    std::unique_ptr<Reader> reader = big->Open(err);
    big.reset();
    r.multipart_form.reset();
    EXPECT_EQ(files->open.size(), 1u);  // a reader keeps it open
    std::string content;
    ASSERT_EQ(ReadAll(*reader, content), nullptr);
    EXPECT_EQ(content, std::string(100000, 'z'));
  }
  // With the reader gone every descriptor is closed and no bytes are held.
  EXPECT_EQ(files->open.size(), 0u);
  EXPECT_EQ(files->held, 0);
  // Room for 50000 bytes cannot take the 100000-byte part. The parse fails with the store's own
  // error, and the partly written file is still closed.
  files->most = 50000;
  Request r = MultipartRequest(MultipartBody(boundary), boundary);
  r.SetFormFiles(files);
  EXPECT_EQ(Text(r.ParseMultipartForm(1000)), "no room");
  EXPECT_EQ(files->open.size(), 0u);
}

TEST(Multipart, ReadsThroughAnyChunking) {
  // A reader that hands out one byte at a time exercises the boundary search at every split.
  struct Trickle : Reader {
    std::string data;
    size_t pos = 0;
    ReadResult Read(std::span<char> buf) override {
      // Returns one byte per call, then EOF once the data is used up.
      if (pos >= data.size()) return {0, ErrEOF()};
      buf[0] = data[pos++];
      return {1, nullptr};
    }
  };
  const std::string boundary = "b0undary";
  auto body = std::make_shared<Trickle>();
  body->data = MultipartBody(boundary);
  Request r = MultipartRequest("", boundary);
  // The trickling reader replaces the request's empty body, so it supplies all the bytes parsed.
  r.SetBody(body);
  // Only reassembly across one-byte reads is under test here; 1 MiB of memory is more than the
  // body needs.
  ASSERT_EQ(r.ParseMultipartForm(1 << 20), nullptr);
  Error err;
  std::string content;
  ASSERT_EQ(r.FormFile("file", err)->ReadAll(content), nullptr);
  EXPECT_EQ(content, "hello\r\n--not-the-boundary\r\nworld");
  ASSERT_EQ(r.FormFile("big", err)->ReadAll(content), nullptr);
  EXPECT_EQ(content.size(), 100000u);
}

TEST(Multipart, Refusals) {
  struct Case {
    std::string content_type, body, err;
  };
  // Each case holds a Content-Type (none when empty), a body and the expected error. A body that
  // ends before a closing boundary reports "unexpected EOF", and an empty body has no first part.
  for (const Case& c : std::vector<Case>{
           {"", "", "request Content-Type isn't multipart/form-data"},
           {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
           {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
           {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
            "unexpected EOF"},
           {"multipart/form-data; boundary=x", "", "multipart: NextPart: EOF"},
       }) {
    Request r("POST", "/", c.body);
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    EXPECT_EQ(Text(r.ParseMultipartForm(1 << 20)), c.err) << c.content_type << " " << c.body;
  }
  // A part's header is bounded as a whole, one line or many; a line of blanks folds nothing.
  const std::string line(6 << 20, 'h');
  for (const std::string& header : {"X-Long: " + line + line + "\r\n", "X-A: " + line + "\r\nX-B: " + line + "\r\n"}) {
    Request r = MultipartRequest("--x\r\n" + header + "\r\nbody\r\n--x--\r\n", "x");
    EXPECT_EQ(Text(r.ParseMultipartForm(1 << 20)), "multipart: message too large") << header.size();
  }
  // A continuation line holding only a space is refused as a bad request instead of being folded
  // into X-A.
  Request folded = MultipartRequest("--XyZ\r\nX-A: 1\r\n \r\n\r\nbody\r\n--XyZ--\r\n", "XyZ");
  Error ferr = folded.ParseMultipartForm(1 << 20);
  EXPECT_EQ(Text(ferr), "malformed MIME header: blank continuation line");
  EXPECT_TRUE(IsBadRequest(ferr));

  // Values beyond max memory + 10 MiB are refused.
  MultipartWriter mw("x");
  mw.WriteField("v", std::string((10 << 20) + 10, 'v'));
  Request r = MultipartRequest(mw.Finish(), "x");
  // With zero memory the limit is 10 MiB, and the value is 10 bytes over it.
  EXPECT_EQ(Text(r.ParseMultipartForm(0)), "multipart: message too large");
}

TEST(Form, ValuesAreSharedNotCopied) {
  Request r("POST", "/f?q=1&both=q", "b=2&both=b");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  ASSERT_EQ(r.ParseForm(), nullptr);
  // The form holds the very lists of the query and the body where a key comes from one of them.
  EXPECT_EQ(&r.form.List("q"), &r.Query().List("q"));
  EXPECT_EQ(&r.form.List("b"), &r.post_form.List("b"));
  // A key found in both sources gets a new list, with body values before query values.
  EXPECT_EQ(r.form.List("both"), (std::vector<std::string>{"b", "q"}));
  EXPECT_EQ(r.Query().List("both"), std::vector<std::string>{"q"});

  // A change to a shared list leaves the other holders as they were.
  ValueList copy = r.form.map()["q"];
  copy.push_back("3");
  // Adding "4" to b through the form leaves post_form's list at {"2"}.
  r.form.Add("b", "4");
  EXPECT_EQ(copy, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(r.Query().List("q"), std::vector<std::string>{"1"});
  EXPECT_EQ(r.form.List("q"), std::vector<std::string>{"1"});
  EXPECT_EQ(r.post_form.List("b"), std::vector<std::string>{"2"});
  EXPECT_EQ(r.form.List("b"), (std::vector<std::string>{"2", "4"}));
}

TEST(Form, ParameterCountIsBounded) {
  // Builds n pairs k0=&k1=... with empty values; each pair counts as a parameter.
  auto many = [](size_t n, const char* key = "k") {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "&" : "") + std::string(key) + std::to_string(i) + "=";
    return out;
  };
  Request ok("GET", "/f?" + many(kMaxParams) + "&&");  // empty pairs do not count
  EXPECT_EQ(ok.Query().size(), kMaxParams);
  EXPECT_EQ(ok.QueryError(), nullptr);
  EXPECT_EQ(ok.ParseForm(), nullptr);

  // One pair over kMaxParams empties the whole query and records ErrTooManyParams, which ParseForm
  // then returns.
  Request query("GET", "/f?" + many(kMaxParams + 1));
  EXPECT_TRUE(query.Query().empty());
  EXPECT_EQ(query.QueryError(), ErrTooManyParams());
  EXPECT_EQ(query.ParseForm(), ErrTooManyParams());
  EXPECT_TRUE(IsBadRequest(ErrTooManyParams()));

  // A body counts together with the query.
  for (auto [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/f", many(kMaxParams + 1)}, {"/f?" + many(2, "q"), many(kMaxParams - 1)}}) {
    Request post("POST", target, body);
    post.header.Set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(post.ParseForm(), ErrTooManyParams()) << target;
    EXPECT_TRUE(post.form.empty());
  }
}

TEST(Form, UrlencodedBodyAndQuery) {
  Request r("POST", "/f?a=q&b=1", "a=body&c=%20x");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.FormValue("a"), "body");  // body values come first
  // The merged list holds the body value, then the query value; PostFormValue sees only the body,
  // where b is absent.
  EXPECT_EQ(r.form.List("a"), (std::vector<std::string>{"body", "q"}));
  EXPECT_EQ(r.PostFormValue("b"), "");
  EXPECT_EQ(r.FormValue("c"), " x");

  Request get("GET", "/f?a=1", "a=2");
  get.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(get.ParseForm(), nullptr);
  EXPECT_EQ(get.form.List("a"), std::vector<std::string>{"1"});  // GET bodies are not forms

  // A urlencoded body one byte over 10 MiB is refused.
  Request big("POST", "/", std::string((10 << 20) + 1, 'a'));
  big.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(Text(big.ParseForm()), "http: POST too large");

  Request bad("POST", "/", "a=1");
  // A malformed Content-Type fails the parse with the media type error.
  bad.header.Set("Content-Type", "text/plain; x");
  EXPECT_EQ(Text(bad.ParseForm()), "mime: invalid media parameter");
}

TEST(Io, MaxBytesReaderAllowsExactlyTheLimit) {
  // With a limit of 10, bodies of 9 and 10 bytes read fully, and 11 fails after handing out the
  // first 10 bytes.
  for (auto [size, ok] : std::vector<std::pair<size_t, bool>>{{9, true}, {10, true}, {11, false}}) {
    StringReader inner(std::string(size, 'x'));
    MaxBytesReader r(inner, 10);
    std::string out;
    Error err = ReadAll(r, out);
    EXPECT_EQ(err == nullptr, ok) << size;
    if (!ok) {
      EXPECT_EQ(Text(err), "http: request body too large");
    }
    EXPECT_EQ(out.size(), std::min<size_t>(size, 10));
  }
}

TEST(Gzip, WriterRoundTripsAndStacks) {
  ResponseRecorder rec;
  GzipWriter gz(rec);
  // The Content-Length is set on the wrapped writer's headers, and it must be missing from what
  // was sent.
  rec.Header().Set("Content-Length", "999");
  gz.WriteHeader(200);
  EXPECT_FALSE(rec.sent_header.Has("Content-Length"));
  std::string text;
  // 2000 short repetitive lines must compress to less than a third of their size.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(gz.Write(text.substr(0, 5000)), nullptr);
  // A mid-stream flush has to reach the recorder, while the output still decodes as one stream
  // after Close.
  ASSERT_EQ(gz.Flush(), nullptr);
  EXPECT_TRUE(rec.flushed);
  ASSERT_EQ(gz.Write(text.substr(5000)), nullptr);
  ASSERT_EQ(gz.Close(), nullptr);
  std::string plain;
  ASSERT_EQ(GzipDecompress(rec.body, plain), nullptr);
  EXPECT_EQ(plain, text);
  EXPECT_LT(rec.body.size(), text.size() / 3);

  // The same compressor serves a second response after Reset.
  ResponseRecorder rec2;
  gz.Reset(rec2);
  gz.Write("again");
  gz.Close();
  ASSERT_EQ(GzipDecompress(rec2.body, plain), nullptr);
  EXPECT_EQ(plain, "again");
  // Cutting off the last 4 bytes of the trailer makes decompression fail.
  EXPECT_NE(GzipDecompress(rec2.body.substr(0, rec2.body.size() - 4), plain), nullptr);
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// Cancel may be called twice. The kept callback runs once, the one whose handle was dropped never
// runs, and a callback added after cancellation runs at once inside OnDone.
TEST(Context, CallbacksRunOnceAndDroppedOnesNever) {
  Context c;
  int a = 0, b = 0, late = 0;
  auto ha = c.OnDone([&] { ++a; });
  auto hb = c.OnDone([&] { ++b; });
  hb.reset();
  EXPECT_FALSE(c.Done());
  c.Cancel();
  c.Cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  auto hl = c.OnDone([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, DropWaitsForARunningCallbackAndMayHappenInsideIt) {
  Context c;
  std::atomic<int> state{0};
  auto h = c.OnDone([&] {
    state = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = 2;
  });
  // Cancel runs on another thread, and the spin waits until the callback has started.
  std::thread t([&] { c.Cancel(); });
  while (state.load() == 0) std::this_thread::yield();
  h.reset();  // must not return while the callback runs
  EXPECT_EQ(state.load(), 2);
  t.join();

  // A callback may reset its own handle while it runs; Cancel still returns, and the handle is
  // null afterwards.
  Context d;
  std::shared_ptr<void> self;
  self = d.OnDone([&] { self.reset(); });
  d.Cancel();
  EXPECT_EQ(self, nullptr);
}

// The server watches a connection only for handlers that ask about their context.
TEST(Context, ItsWatcherIsToldOnceWhenFirstAskedAbout) {
  // Counts how often the context asks its watcher to start watching.
  struct Counter : Context::Watcher {
    int told = 0;
    void Watch() override { ++told; }
  };
  auto w = std::make_shared<Counter>();
  Context polled;
  polled.SetWatcher(w);
  // Setting a watcher tells it nothing; the first Done call tells it once, and the second does not
  // tell it again.
  EXPECT_EQ(w->told, 0);
  EXPECT_FALSE(polled.Done());
  EXPECT_FALSE(polled.Done());
  EXPECT_EQ(w->told, 1);

  auto v = std::make_shared<Counter>();
  Context waited;
  waited.SetWatcher(v);
  // Registering a callback also counts as asking, so the watcher is told.
  auto h = waited.OnDone([] {});
  EXPECT_EQ(v->told, 1);

  auto late = std::make_shared<Counter>();
  Context ended;
  ended.SetWatcher(late);
  ended.Cancel();  // nothing is left to watch for
  EXPECT_TRUE(ended.Done());
  // Whether it is set before or after Cancel, the watcher is never told.
  ended.SetWatcher(late);
  EXPECT_TRUE(ended.Done());
  EXPECT_EQ(late->told, 0);

  Context orphan;  // a watcher gone before the ask
  orphan.SetWatcher(std::make_shared<Counter>());
  // The temporary watcher has no other owner, and Done must still answer false.
  EXPECT_FALSE(orphan.Done());
}

TEST(Context, EveryRequestHasOne) {
  // A request starts with a context of its own. SetContext swaps in a shared one, so cancelling
  // that context is seen through the request.
  Request r("GET", "/x");
  EXPECT_FALSE(r.Ctx().Done());
  auto shared = std::make_shared<Context>();
  r.SetContext(shared);
  shared->Cancel();
  EXPECT_TRUE(r.Ctx().Done());
}

}  // namespace
}  // namespace base::http
