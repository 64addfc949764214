// Replays the seed corpus and every kept finding through the fuzz targets, so a parser that
// crashes, hangs or breaks a target's property on one of them fails the unit tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz.h"

namespace kvfuzz {

// These are defined in the targets' own files and linked into this test binary.
int FuzzB64(const uint8_t*, size_t);
int FuzzConf(const uint8_t*, size_t);
int FuzzFlag(const uint8_t*, size_t);
int FuzzFormat(const uint8_t*, size_t);
int FuzzGlobra(const uint8_t*, size_t);
int FuzzHead(const uint8_t*, size_t);
int FuzzJson(const uint8_t*, size_t);
int FuzzMultipart(const uint8_t*, size_t);
int FuzzParam(const uint8_t*, size_t);
int FuzzUrl(const uint8_t*, size_t);

namespace {

struct NamedTarget {
  const char* name;
  Target fn;
};

// Each name is also the subdirectory under corpus and crashes in KV_FUZZ_DIR and the test's
// suffix, so a new target needs an entry here and a seed directory.
constexpr NamedTarget kTargets[] = {
    {"b64", FuzzB64},       {"conf", FuzzConf},   {"flag", FuzzFlag},           {"format", FuzzFormat},
    {"globra", FuzzGlobra}, {"head", FuzzHead},   {"json", FuzzJson},           {"multipart", FuzzMultipart},
    {"param", FuzzParam},   {"url", FuzzUrl},
};

// Lets gtest print the parameter by name in failure output rather than as raw bytes.
void PrintTo(const NamedTarget& t, std::ostream* os) { *os << t.name; }

class Replay : public testing::TestWithParam<NamedTarget> {};

TEST_P(Replay, SeedsAndFindings) {
  namespace fs = std::filesystem;
  const NamedTarget t = GetParam();
  size_t inputs = 0;
  // Seeds and kept crash inputs both run; a kind with no directory for this target is skipped.
  for (const char* kind : {"corpus", "crashes"}) {
    const fs::path dir = fs::path(KV_FUZZ_DIR) / kind / t.name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      // Subdirectories and other non-regular entries are ignored.
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // Names the input file in any failure that follows.
      SCOPED_TRACE(e.path().string());
      // Every target returns 0 when it finishes, so any other result fails the test.
      EXPECT_EQ(t.fn(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
      ++inputs;
    }
  }
  // At least one input is required across both kinds, so a target with no seeds fails rather than
  // passing with nothing run.
  EXPECT_GT(inputs, 0u) << "no seed corpus for " << t.name;
}

// Names each instance after its target, for example Targets/Replay.SeedsAndFindings/json.
INSTANTIATE_TEST_SUITE_P(Targets, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<NamedTarget>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvfuzz
