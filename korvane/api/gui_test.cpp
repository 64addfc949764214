// The console's files and "/api/version".
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>

#include "base/http/http_test_util.h"
#include "base/testing/eventually.h"
#include "korvane/api/gui.h"
#include "korvane/api/upload.h"
#include "korvane/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::Hub;
using korvane::testing::WriteFile;

class Console : public ::testing::Test {
 protected:
  static void fill(const fs::path& ui) {
    WriteFile(ui / "index.html", "<html>start</html>");
    WriteFile(ui / "app.js", "console.log(1)");
    WriteFile(ui / "sub" / "page.html", "<p>sub</p>");
  }
};

TEST_F(Console, FilesIndexDeepLinksAndVersions) {
  KORVANE_NEEDS_TEST_DB();
  Hub h("gui_path: ui");
  fill(h.Dir() + "/ui");
  WriteFile(h.Dir() + "/ui/VERSION", " 2.7.1\n");
  h.Serve({korvane::registerVersion, korvane::registerManifest, korvane::loadGUI});

  struct Case {
    const char* path;
    int status;
    const char* body;      // for 200 and 206
    const char* location;  // for 301
  } cases[] = {
      {"/", 200, "<html>start</html>", ""},
      {"/app.js", 200, "console.log(1)", ""},
      {"/sub/page.html", 200, "<p>sub</p>", ""},
      {"/devices/list/", 200, "<html>start</html>", ""},  // the console's own route
      {"/devices/list?x=1", 301, "", "list/?x=1"},
      {"/sub", 301, "", "sub/"},
      {"/index.html", 301, "", "./"},
      {"/app.js/more/", 200, "<html>start</html>", ""},  // nothing below a file either
  };
  for (const auto& c : cases) {
    auto r = h.Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (c.status == 301) {
      EXPECT_EQ(r.header.Get("Location"), c.location) << c.path;
    }
  }
  EXPECT_EQ(h.Get("/app.js").header.Get("Content-Type"), "text/javascript; charset=utf-8");
  auto part = h.Get("/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  auto post = h.Do(base::http::ClientRequest("POST", "/sub/page.html"));
  EXPECT_EQ(post.body, "<p>sub</p>");  // any method

  auto v = h.Get("/api/version");
  EXPECT_EQ(v.code(), 200);
  EXPECT_EQ(v.data(), korvane::testing::Json({{"core", "V463.2275b5b"}, {"gui", "2.7.1"}}));
  // The catch-all is not in the manifest.
  auto m = h.Get("/api");
  ASSERT_TRUE(m.data().is_array()) << m.body;
  for (const auto& e : m.data()) EXPECT_NE(e["endpoint"], "/") << m.body;
  EXPECT_EQ(m.data().size(), 2u) << m.body;
}

TEST_F(Console, WithoutVersionFile) {
  KORVANE_NEEDS_TEST_DB();
  Hub h("gui_path: ui");
  fill(h.Dir() + "/ui");
  h.Serve({korvane::registerVersion, korvane::loadGUI});
  EXPECT_EQ(h.Get("/api/version").data()["gui"], "unknown");
  EXPECT_EQ(h.Get("/").body, "<html>start</html>");
}

TEST(GUIVersion, ReadFromTheFolder) {
  const fs::path dir = fs::temp_directory_path() / ("kv-gui-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(korvane::readGUIVersion(dir.string()), "unknown");
  WriteFile(dir / "VERSION", "\t1.0.0-rc1 \r\n");
  EXPECT_EQ(korvane::readGUIVersion(dir.string()), "1.0.0-rc1");
  fs::remove(dir / "VERSION");
  fs::create_directory(dir / "VERSION");
  EXPECT_EQ(korvane::readGUIVersion(dir.string()), "read " + (dir / "VERSION").string() + ": is a directory");
  fs::remove_all(dir);
}

// A client that asks for a file and reads nothing until told to; its small receive buffer makes
// an unread answer wait in the hub.
class Deaf {
 public:
  Deaf(uint16_t port, const std::string& path) : conn_(port, 4096) {
    ok_ = conn_.ok && conn_.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // True once the answer has begun to arrive (nothing is taken from the socket).
  bool Answered() {
    char b[12];
    return ok_ && ::recv(conn_.fd, b, sizeof b, MSG_PEEK | MSG_WAITALL) == sizeof b;
  }
  // The body, everything after the header until the hub closes.
  std::string ReadAll() {
    std::string got;
    char b[65536];
    for (ssize_t n; (n = ::recv(conn_.fd, b, sizeof b, 0)) > 0;) got.append(b, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    return end == std::string::npos ? "" : got.substr(end + 4);
  }

 private:
  base::http::testing::Dialed conn_;
  bool ok_ = false;
};

// Large console files and downloads from the store that nobody reads hold no worker of the hub.
TEST_F(Console, FilesNobodyReadsHoldNoWorker) {
  KORVANE_NEEDS_TEST_DB();
  Hub h("gui_path: ui");
  fill(h.Dir() + "/ui");
  std::string big(4 << 20, 'd'), page(600 << 10, 'p');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  for (size_t i = 0; i < page.size(); i += 1021) page[i] = static_cast<char>('a' + i % 26);
  WriteFile(h.Dir() + "/s/big.bin", big);
  WriteFile(h.Dir() + "/ui/big.js", page);
  h.Serve({korvane::registerVersion, korvane::installUploadHandler, korvane::loadGUI});
  const size_t before = h.Workers();

  std::vector<std::unique_ptr<Deaf>> deaf;
  for (int i = 0; i < 60; ++i) deaf.push_back(std::make_unique<Deaf>(h.Port(), i % 2 ? "/dl/big.bin" : "/big.js"));
  // Every answer has begun: a handler that still waited for its client would hold a worker, and
  // keep it until the write time-out; a spare thread the load called up retires once idle.
  for (auto& c : deaf) ASSERT_TRUE(c->Answered());
  EXPECT_TRUE(base::testing::Eventually([&] { return h.Workers() <= before + 2; }, 25s))
      << h.Workers() << " workers, " << before << " before";
  EXPECT_EQ(h.Get("/api/version").code(), 200);
  EXPECT_TRUE(deaf[0]->ReadAll() == page);
  EXPECT_TRUE(deaf[1]->ReadAll() == big);
}

}  // namespace
