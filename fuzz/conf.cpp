// The configuration as start-up reads it: the pure completion step (decoding of the first YAML
// document, defaults, clamps, paths and checks) over a random text. Start-up reports any failure
// it raises or any library error that escapes it, so only a crash, hang or leak is a finding.
#include <exception>

#include "fuzz/fuzz.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"

namespace kvfuzz {

int FuzzConf(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    korvane::Config c = korvane::completeConfig(text, "/etc/korvane/hub.yaml");
    KV_FUZZ_CHECK(c.DSN && c.UserMgr && c.CCS && !c.Upload.Queue.empty() && !c.Upload.Store.empty());
    KV_FUZZ_CHECK(c.GUIPath.starts_with("/") && c.Upload.Queue.starts_with("/") && c.Upload.Store.starts_with("/"));
  } catch (const guardo::Panic&) {
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzConf)
