/*
 * Checks that every config key lands in its field while an unknown key is ignored, and that a
 * non-numeric limit throws DecodeError.
 */
#include "parcelo/yaml.h"

#include <gtest/gtest.h>

namespace parcelo {
namespace {

TEST(ConfigYamlTest, DecodesEveryKey) {
  YAML::Node n = YAML::Load(R"(
queue: q
store: /s
limit: 2048
chunk: 512
conns: 2
cors: true
isolated: true
check: true
verify: true
other: ignored
)");
  Config c;
  base::yaml::Decode(n, &c);
  EXPECT_EQ(c.Queue, "q");
  EXPECT_EQ(c.Store, "/s");
  EXPECT_EQ(c.Limit, 2048);
  EXPECT_EQ(c.Chunk, 512);
  EXPECT_EQ(c.Conns, 2);
  EXPECT_TRUE(c.CORS && c.Iso && c.Check && c.Verify);

  // A separate Config, so the failing decode cannot touch the one checked above.
  Config d;
  EXPECT_THROW(base::yaml::Decode(YAML::Load("limit: lots"), &d), base::yaml::DecodeError);
}

}  // namespace
}  // namespace parcelo
