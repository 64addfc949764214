#include "korvane/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <limits>

#include "base/http/http_test_util.h"
#include "base/http/io.h"
#include "korvane/conf.h"

namespace {

TEST(ServerOptions, BodyBoundFollowsTheUploadLimits) {
  constexpr int64_t MiB = 1 << 20;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t chunk, limit;
    uint64_t bound;
  } cases[] = {
      {0, MiB, 64 * MiB},                          // the server's own bound when larger
      {-1, MiB, 64 * MiB},                         // chunks unbounded: the whole file
      {0, 200 * MiB, 201 * MiB},
      {100 * MiB, 200 * MiB, 101 * MiB},           // one chunk per request
      {kMax, MiB, static_cast<uint64_t>(kMax) + MiB},  // no overflow
      {0, kMax, static_cast<uint64_t>(kMax) + MiB},
  };
  for (const auto& c : cases) {
    korvane::Config cfg;
    cfg.Upload.Chunk = c.chunk;
    cfg.Upload.Limit = c.limit;
    const auto opts = korvane::serverOptions(cfg);
    EXPECT_EQ(opts.max_body_bytes, c.bound) << c.chunk << " " << c.limit;
    // Whatever the upload takes, other paths read no more ahead than the server's default.
    EXPECT_EQ(opts.buffered_body_bytes, base::http::ServerOptions{}.buffered_body_bytes) << c.chunk << " " << c.limit;
    EXPECT_EQ(opts.read_timeout, std::chrono::seconds(60));
    EXPECT_EQ(opts.write_timeout, std::chrono::seconds(60));
  }
}

// A server made with the hub's options spools in the configured folder, made when it listens,
// bodies and uploads each within their configured bound.
TEST(ServerOptions, BodiesAndUploadsSpoolWhereAndAsMuchAsTheHubSays) {
  namespace http = base::http;
  char tmpl[] = "/tmp/korvane-spool-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  korvane::Config cfg;
  cfg.SpoolDir = root + "/spool";
  cfg.SpoolBytes = 100000;
  cfg.UploadSpoolBytes = 50000;
  // Reads every body ahead, "/upload"'s to a file of its own, and tells what it read and how many
  // files the folder held meanwhile.
  struct Reader : http::Handler {
    std::string dir;
    http::BodyPlan Prepare(http::ResponseWriter&, http::Request& r) override {
      return {.pre_read = http::BodyPlan::kWhole, .to_file = r.url.path == "/upload"};
    }
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      const size_t files = http::testing::FilesOpenIn(dir);
      std::string body;
      base::Error err = http::ReadAll(r.Body(), body);
      w.Write(err ? err->Error() : std::to_string(body.size()) + " in " + std::to_string(files));
    }
  };
  auto h = std::make_shared<Reader>();
  h->dir = cfg.SpoolDir;
  http::testing::TestServer s(h, korvane::serverOptions(cfg));
  EXPECT_TRUE(std::filesystem::is_directory(cfg.SpoolDir));
  auto post = [&](const std::string& path, size_t size) {
    http::testing::RawConn c(s.server.Port());
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b'));
    auto r = c.Read();
    return std::to_string(r.result_int()) + " " + r.body();
  };
  EXPECT_EQ(post("/upload", 40000), "200 40000 in 1");
  EXPECT_EQ(post("/upload", 60000), "200 http: body spool full");
  // Past the memory a body may take (1 MiB), the rest of a body goes on into the spool.
  EXPECT_EQ(post("/form", 1 << 20), "200 1048576 in 0");
  EXPECT_EQ(post("/form", (1 << 20) + 200000), "503 503 Service Unavailable: http: body spool full");
  std::filesystem::remove_all(root);
}

}  // namespace
