// The wildcard matcher: the first byte picks the syntax and folding, then come the pattern and
// the texts it is matched against, separated by NUL bytes.
#include "fuzz/fuzz.h"
#include "globra/globra.h"

namespace kvfuzz {

int FuzzGlobra(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t opts = in.Byte();
  const std::string_view pattern = in.Field();
  std::pair<std::shared_ptr<globra::Matcher>, base::Error> c;
  switch (opts % 4) {
    case 0: c = globra::Compile(pattern); break;
    case 1: c = globra::Compile(pattern, {globra::Extended}); break;
    case 2: c = globra::Compile(pattern, {globra::CaseInsensitive}); break;
    default: c = globra::Compile(pattern, {globra::Extended, globra::CaseInsensitive}); break;
  }
  KV_FUZZ_CHECK(!c.first != !c.second);
  if (!c.first) return 0;
  const globra::Matcher& m = *c.first;
  // The rebuilt pattern compiles in the extended syntax.
  KV_FUZZ_CHECK(!globra::Compile(m.String(), {globra::Extended}).second);
  for (const std::string& text : in.Fields()) {
    const bool ok = m.Match(text);
    const std::vector<globra::Capture> caps = m.Captures();
    KV_FUZZ_CHECK(!caps.empty());
    if (!ok) {
      KV_FUZZ_CHECK(m.Subject().empty());
      continue;
    }
    // The empty pattern matches without recording anything; every other match records the text.
    if (pattern.empty()) continue;
    KV_FUZZ_CHECK(m.Subject() == text);
    KV_FUZZ_CHECK(caps[0] == (globra::Capture{0, static_cast<std::ptrdiff_t>(text.size())}));
    for (const globra::Capture& cap : caps) {
      if (cap.start < 0) continue;
      KV_FUZZ_CHECK(cap.start <= cap.end && cap.end <= static_cast<std::ptrdiff_t>(text.size()));
    }
  }
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzGlobra)
