// Strict Base64 decoding in its three alphabets, and the token opener over the same texts.
#include <chrono>

#include "base/b64.h"
#include "fuzz/fuzz.h"
#include "tallyx/tallyx.h"

namespace kvfuzz {
namespace {

tallyx::Token& Codec() {
  static tallyx::Token* t = [] {
    auto* tok = new tallyx::Token([] { return tallyx::Time(std::chrono::seconds(1'800'000'000)); });
    KV_FUZZ_CHECK(!tok->Init("0123456789abcdef"));
    return tok;
  }();
  return *t;
}

}  // namespace

int FuzzB64(const uint8_t* data, size_t size) {
  using base::b64::Alphabet;
  Input in(data, size);
  const Alphabet a = static_cast<Alphabet>(in.Byte() % 3);
  const std::string_view text = in.Rest();
  std::string bytes;
  if (!base::b64::Decode(a, text, bytes)) {
    // Decoding is strict, so only the canonical text (line breaks aside) decodes.
    std::string plain;
    for (char c : text)
      if (c != '\r' && c != '\n') plain += c;
    KV_FUZZ_CHECK(base::b64::Encode(a, bytes) == plain);
  }
  std::string back;
  KV_FUZZ_CHECK(!base::b64::Decode(a, base::b64::Encode(a, text), back) && back == text);

  tallyx::Token& t = Codec();
  const tallyx::Opened o = t.Inspect(text);
  KV_FUZZ_CHECK(o.err ? o.number == 0 : text.size() == 59);
  t.Verify(text);
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzB64)
