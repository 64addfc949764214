#include "korvane/start.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

TEST(ServerOptions, BodiesSpoolWhereTheHubSays) {
  korvane::Config cfg;
  cfg.SpoolDir = "/var/hub/spool";
  cfg.SpoolBytes = 5000;
  const auto opts = korvane::serverOptions(cfg);
  EXPECT_EQ(opts.spool_dir, "/var/hub/spool");
  EXPECT_EQ(opts.max_spool_bytes, 5000u);
}

}  // namespace
