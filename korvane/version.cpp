#include "korvane/version.h"

#include "base/format.h"

namespace korvane {

namespace {
// Fixed when the program is built: the build number and the source revision.
constexpr const char* kBuild = "463";
constexpr const char* kRevision = "2275b5b";
}  // namespace

std::string verinfo() {
  static const std::string text = base::Sprintf("V%s.%s", {kBuild, kRevision});
  return text;
}

}  // namespace korvane
