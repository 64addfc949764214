// The router, file serving and gzip over real loopback connections, spoken to by the client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/http/client.h"
#include "base/http/fs.h"
#include "base/http/gzip.h"
#include "base/http/http_test_util.h"
#include "base/http/mux.h"
#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/timefmt.h"

namespace base::http {
namespace {

using testing::TestServer;

// One client shared by every test, built once as a function-local static with redirect following
// off, so each 301 and its Location header reach the assertions instead of being followed.
Client& NoRedirects() {
  static Client c([] {
    ClientOptions o;
    o.follow_redirects = false;
    return o;
  }());
  return c;
}

// Sends one request with the given header and method through that client. A transport error fails
// the current test through EXPECT rather than ASSERT, so the caller goes on with whatever the
// response holds and its own checks fail as well.
ClientResponse Get(const std::string& url, Header h = {}, const std::string& method = "GET") {
  ClientRequest req(method, url);
  req.header = std::move(h);
  ClientResponse resp;
  Error err = NoRedirects().Do(req, resp);
  EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
  return resp;
}

// Answers with its name and the path it saw, so a body tells both which pattern matched and how
// the path looked once it reached the handler (after StripPrefix, for one).
std::shared_ptr<Handler> Named(const std::string& name) {
  return MakeHandler([name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.url.path); });
}

TEST(Router, LongestPatternWinsAndSubtrees) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_EQ(mux->Handle("/", Named("root")), nullptr);
  ASSERT_EQ(mux->Handle("/api", Named("api")), nullptr);
  ASSERT_EQ(mux->Handle("/api/", Named("api-tree")), nullptr);
  ASSERT_EQ(mux->Handle("/api/ui/", Named("ui-tree")), nullptr);
  ASSERT_EQ(mux->Handle("/api/ui/network", Named("network")), nullptr);
  ASSERT_EQ(mux->Handle("/dl/", Named("dl")), nullptr);
  // A second mux with no "/" pattern: paths nothing matches reach the router's own not-found
  // answer instead of a catch-all.
  auto only = std::make_shared<ServeMux>();
  ASSERT_EQ(only->Handle("/exact", Named("exact")), nullptr);
  TestServer s(mux), t(only);

  // "/api/ui/network/more" goes to "ui-tree" because the exact "/api/ui/network" covers only
  // itself. "/api/uix" falls back to "/api/" because "/api/ui/" needs the slash after "ui".
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/", "root /"},
           {"/anything/else", "root /anything/else"},
           {"/api", "api /api"},
           {"/api/", "api-tree /api/"},
           {"/api/x/y", "api-tree /api/x/y"},
           {"/api/ui/network", "network /api/ui/network"},
           {"/api/ui/network/more", "ui-tree /api/ui/network/more"},
           {"/api/uix", "api-tree /api/uix"},
       }) {
    EXPECT_EQ(Get(s.Url(path)).body, want) << path;
  }
  // The built-in not-found answer is checked byte for byte, with its content type and nosniff
  // header.
  auto nf = Get(t.Url("/other"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Get(t.Url("/exact/")).status, 404);  // an exact pattern covers nothing below it
}

TEST(Router, Wildcards) {
  auto mux = std::make_shared<ServeMux>();
  // Prints both path values; a wildcard the pattern does not have shows as empty.
  auto show = [](const std::string& name) {
    return MakeHandler([name](ResponseWriter& w, Request& r) {
      w.Write(name + " id=" + r.PathValue("id") + " rest=" + r.PathValue("rest"));
    });
  };
  ASSERT_EQ(mux->Handle("/api/", show("tree")), nullptr);
  ASSERT_EQ(mux->Handle("/api/user/{id}", show("user")), nullptr);
  ASSERT_EQ(mux->Handle("/api/user/self", show("self")), nullptr);
  ASSERT_EQ(mux->Handle("/api/{id}/files/{rest...}", show("files")), nullptr);
  ASSERT_EQ(mux->Handle("/api/{id}/x", show("generic")), nullptr);
  // Registering the same wildcard pattern twice is refused, like an exact duplicate.
  EXPECT_NE(mux->Handle("/api/user/{id}", show("again")), nullptr);
  // A "{rest...}" wildcard followed by another segment is refused at registration.
  EXPECT_NE(mux->Handle("/bad/{rest...}/x", show("bad")), nullptr);
  TestServer s(mux);
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/user/7", "user id=7 rest="},
           {"/api/user/self", "self id= rest="},            // the exact pattern wins
           {"/api/user/7/more", "tree id= rest="},          // one segment only
           {"/api/user/x", "user id=x rest="},              // as many literals as "/api/{id}/x": the longer wins
           {"/api/9/files/a/b.txt", "files id=9 rest=a/b.txt"},
           {"/api/9/files/", "files id=9 rest="},
           {"/api/9/x", "generic id=9 rest="},
       }) {
    EXPECT_EQ(Get(s.Url(path)).body, want) << path;
  }
}

TEST(Router, RedirectsToCleanPathsAndToSubtrees) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/dl/", Named("dl"));
  mux->Handle("/a/b", Named("ab"));
  TestServer s(mux);
  struct Case {
    std::string method, path, location;
  };
  // Cleaning removes "//", "." and ".." and keeps the query. "/dl" is sent to "/dl/" because only
  // the subtree is registered. POST is redirected too.
  for (const Case& c : std::vector<Case>{
           {"GET", "/dl", "/dl/"},
           {"GET", "/dl?x=1", "/dl/?x=1"},
           {"GET", "/a//b", "/a/b"},
           {"GET", "/a/./b?q", "/a/b?q"},
           {"GET", "/x/../dl/f", "/dl/f"},
           {"POST", "/a/c/../b", "/a/b"},
       }) {
    auto res = Get(s.Url(c.path), {}, c.method);
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.header.Get("Location"), c.location) << c.path;
    // A GET gets a small HTML link to the target; a POST gets an empty body.
    if (c.method == "GET") {
      EXPECT_EQ(res.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n") << c.path;
    } else {
      EXPECT_EQ(res.body, "") << c.path;
    }
  }
  EXPECT_EQ(Get(s.Url("/dl/")).body, "dl /dl/");
}

TEST(Router, RefusesDuplicateAndInvalidPatterns) {
  ServeMux mux;
  EXPECT_EQ(mux.Handle("/api/x", Named("x")), nullptr);
  Error dup = mux.Handle("/api/x", Named("y"));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->Error(), "http: multiple registrations for /api/x");
  // An empty pattern and a null handler are both refused at registration.
  EXPECT_NE(mux.Handle("", Named("x")), nullptr);
  EXPECT_NE(mux.Handle("/n", nullptr), nullptr);
}

TEST(Router, StripPrefix) {
  auto mux = std::make_shared<ServeMux>();
  // StripPrefix removes the whole "/dl/", slash included, so the inner handler sees "a/b.txt" with
  // no leading slash.
  mux->Handle("/dl/", StripPrefix("/dl/", Named("inner")));
  TestServer s(mux);
  EXPECT_EQ(Get(s.Url("/dl/a/b.txt")).body, "inner a/b.txt");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at once out of each other's
    // trees.
    root_ = std::filesystem::temp_directory_path() / ("kv-http-fs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "ui" / "sub");
    std::filesystem::create_directories(root_ / "store" / "folder");
    Write("ui/index.html", "<html>start</html>");
    Write("ui/app.js", "console.log(1)");
    // The length is given explicitly because the literal begins with a NUL, where a plain char
    // pointer would end the string.
    Write("ui/sub/data.bin", std::string("\x00\x01\x02", 3));
    Write("store/report.txt", "0123456789");
    Write("store/folder/x.css", "a{}");
  }
  // remove_all also takes away the symbolic links that some tests add to the tree.
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& rel, const std::string& content) { std::ofstream(root_ / rel) << content; }
  std::filesystem::path root_;
};

TEST_F(Files, FileServerUnderAPrefix) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/dl/", StripPrefix("/dl/", FileServer((root_ / "store").string())));
  TestServer s(mux);

  auto f = Get(s.Url("/dl/report.txt"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "0123456789");
  EXPECT_EQ(f.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(f.header.Get("Accept-Ranges"), "bytes");
  // Last-Modified is kept so it can be sent back below as If-Modified-Since.
  std::string lm = f.header.Get("Last-Modified");
  ASSERT_TRUE(ParseHTTPDate(lm).has_value()) << lm;

  EXPECT_EQ(Get(s.Url("/dl/missing.txt")).status, 404);
  EXPECT_EQ(Get(s.Url("/dl/missing.txt")).body, "404 page not found\n");
  // Longer than the file system allows, as a whole and as one name.
  for (const std::string& name : {std::string(5000, 'a'), "folder/" + std::string(300, 'n')}) {
    auto res = Get(s.Url("/dl/" + name));
    EXPECT_EQ(res.status, 404) << name.size();
    EXPECT_EQ(res.body, "404 page not found\n") << name.size();
  }

  Header ims;
  ims.Set("If-Modified-Since", lm);
  auto nm = Get(s.Url("/dl/report.txt"), ims);
  EXPECT_EQ(nm.status, 304);
  EXPECT_EQ(nm.body, "");
  // A date ten seconds before Last-Modified means the file changed after it, so the full file
  // comes back with 200.
  ims.Set("If-Modified-Since", FormatHTTPDate(Time::FromUnix(ParseHTTPDate(lm)->Unix() - 10)));
  EXPECT_EQ(Get(s.Url("/dl/report.txt"), ims).status, 200);

  struct RangeCase {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // report.txt holds the ten bytes "0123456789". "-2" is a suffix: the last two bytes, 8-9.
  // "5-100" is clamped to the last byte, 9. "-0" asks for nothing and gets 416. In "-0,2-3" the
  // empty part is dropped and 2-3 is served. Two valid ranges get the whole file with 200 and no
  // Content-Range.
  for (const RangeCase& c : std::vector<RangeCase>{
           {"bytes=2-4", 206, "234", "bytes 2-4/10"},
           {"bytes=7-", 206, "789", "bytes 7-9/10"},
           {"bytes=-2", 206, "89", "bytes 8-9/10"},
           {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
           {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
           {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
           {"bytes=-0,2-3", 206, "23", "bytes 2-3/10"},
           {"bytes=x", 416, "invalid range\n", ""},
           {"bytes=0-1,3-4", 200, "0123456789", ""},
       }) {
    Header h;
    h.Set("Range", c.range);
    auto res = Get(s.Url("/dl/report.txt"), h);
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    EXPECT_EQ(res.header.Get("Content-Range"), c.content_range) << c.range;
  }

  // Folders: redirected to the slash form, then listed; files with a slash go back.
  auto dir = Get(s.Url("/dl/folder"));
  // The Location is relative: "folder/" resolves against "/dl/folder" to "/dl/folder/".
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.header.Get("Location"), "folder/");
  auto list = Get(s.Url("/dl/"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"folder/\">folder/</a>\n<a href=\"report.txt\">report.txt</a>\n</pre>\n");
  // A file asked for with a trailing slash goes back one level to its plain name.
  auto back = Get(s.Url("/dl/report.txt/"));
  EXPECT_EQ(back.status, 301);
  EXPECT_EQ(back.header.Get("Location"), "../report.txt");
  EXPECT_EQ(Get(s.Url("/dl/folder/x.css")).header.Get("Content-Type"), "text/css; charset=utf-8");

  // HEAD reports the file's length in Content-Length but sends no body.
  auto head = Get(s.Url("/dl/report.txt"), {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

TEST_F(Files, ServeFileForASinglePageApplication) {
  // Paths that name no file end at the folder, so its start page answers them.
  std::string ui = (root_ / "ui").string();
  auto mux = std::make_shared<ServeMux>();
  // Prefixing "/" before cleaning keeps the result rooted, so it cannot climb above ui. A path
  // that does not exist is served as the ui folder itself, which answers with its index.html.
  mux->HandleFunc("/", [ui](ResponseWriter& w, Request& r) {
    std::string p = ui + CleanPath("/" + r.url.path);
    struct stat st {};
    ServeFile(w, r, ::stat(p.c_str(), &st) == 0 ? p : ui);
  });
  TestServer s(mux);

  EXPECT_EQ(Get(s.Url("/")).body, "<html>start</html>");
  EXPECT_EQ(Get(s.Url("/")).header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get(s.Url("/app.js")).header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(s.Url("/sub/data.bin")).header.Get("Content-Type"), "application/octet-stream");
  // "/route/in/app/" names no file, so the folder's start page answers it.
  EXPECT_EQ(Get(s.Url("/route/in/app/")).body, "<html>start</html>");
  // Without the trailing slash, serving the folder first redirects to the slash form, relative to
  // the last segment "app" and with the query kept.
  auto redirect = Get(s.Url("/route/in/app?x=1"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header.Get("Location"), "app/?x=1");
  auto sub = Get(s.Url("/sub"));
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.header.Get("Location"), "sub/");
  // Asking for the index file by name redirects to the folder, "./".
  auto index = Get(s.Url("/index.html"));
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header.Get("Location"), "./");

  // ".." segments never reach the file system (the raw connection keeps them unclean).
  testing::RawConn c(s.server.Port());
  // The raw request line keeps "../.." exactly as written, so the router itself must deal with it.
  c.Send("GET /sub/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 301);  // the router cleans first
  // ServeFile called directly, with no router to clean first, refuses a path holding "..".
  Request r("GET", "/a/../b");
  ResponseRecorder w;
  ServeFile(w, r, ui);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "invalid URL path\n");
}

TEST_F(Files, ConfinedServerWithoutListings) {
  // Links inside the store are followed; links that lead out of it are not, however they get there.
  std::filesystem::create_symlink(root_ / "ui" / "app.js", root_ / "store" / "out.js");
  // A relative link that climbs two levels, out of the store and into ui.
  std::filesystem::create_symlink("../../ui", root_ / "store" / "folder" / "up");
  // A link that stays inside the store.
  std::filesystem::create_symlink("report.txt", root_ / "store" / "alias.txt");
  // A folder whose index.html leads out of the store.
  std::filesystem::create_symlink("../ui/index.html", root_ / "store" / "folder" / "index.html");
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/open/", StripPrefix("/open/", FileServer((root_ / "store").string())));
  // The same store served confined beneath its root and with listings off, beside the open server.
  mux->Handle("/dl/", StripPrefix("/dl/", FileServer((root_ / "store").string(), {.beneath = true, .listings = false})));
  TestServer s(mux);

  struct Case {
    std::string path;
    int open, confined;
  } cases[] = {
      {"report.txt", 200, 200},
      {"alias.txt", 200, 200},
      {"out.js", 200, 404},
      {"folder/up/app.js", 200, 404},
      {"folder/", 200, 404},  // its index.html leads out: the listing, or nothing
      {"", 200, 404},         // the store's own listing
      {"folder", 301, 301},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(s.Url("/open/" + c.path)).status, c.open) << c.path;
    auto res = Get(s.Url("/dl/" + c.path));
    EXPECT_EQ(res.status, c.confined) << c.path;
    if (c.confined == 404) {
      EXPECT_EQ(res.body, "404 page not found\n") << c.path;
    }
  }
  // A link that stays inside still serves its target's bytes on the confined server.
  EXPECT_EQ(Get(s.Url("/dl/alias.txt")).body, "0123456789");
  Header h;
  // Ranges still work on the confined server.
  h.Set("Range", "bytes=3-4");
  EXPECT_EQ(Get(s.Url("/dl/report.txt"), h).body, "34");
}

TEST(Gzip, CompressedResponsesOverTheWire) {
  std::string text(20000, 'q');
  // Compresses only when Accept-Encoding contains "gzip" anywhere, since the check is a substring
  // search.
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
      w.Write(text);
      return;
    }
    // The headers are set before the first write, because the response's header is fixed when its
    // status is written.
    w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Content-Type", "text/plain");
    GzipWriter gz(w);
    gz.Write(text);
    gz.Close();
  }));
  Header h;
  h.Set("Accept-Encoding", "gzip, deflate");
  auto res = Get(s.Url("/"), h);
  EXPECT_EQ(res.header.Get("Content-Encoding"), "gzip");
  std::string plain;
  // The client hands back the compressed bytes unchanged; the test inflates them itself.
  ASSERT_EQ(GzipDecompress(res.body, plain), nullptr);
  EXPECT_EQ(plain, text);
  // With no Accept-Encoding the same handler sends the text uncompressed.
  EXPECT_EQ(Get(s.Url("/")).body, text);
}

}  // namespace
}  // namespace base::http
