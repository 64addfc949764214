// The HTTP request head as the server reads it: the parser with the server's limits, the step
// that builds the handler's request, then the body as far as the input goes.
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/http/internal/head.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {

namespace {

constexpr size_t kMaxHead = 8 << 10;

void BodyRounds(base::http::internal::HeadParser& p, const uint8_t* data, size_t size, size_t used) {
  namespace http = boost::beast::http;
  boost::beast::error_code ec;
  for (int rounds = 0; !p.is_done() && rounds < 4096; ++rounds) {
    char buf[64];
    p.get().body().data = buf;
    p.get().body().size = sizeof buf;
    ec = {};
    const size_t n = p.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more && used == size) {
      p.put_eof(ec);
      break;
    }
    if (ec) break;
  }
}

// The head taken as the server takes it from two reads, cut at cut: the bytes it took, or 0 when
// it is not whole or was refused.
size_t HeadInTwoReads(const uint8_t* data, size_t size, size_t cut) {
  base::http::internal::HeadParser p;
  base::http::internal::PrepareHeadParser(p);
  std::string in(reinterpret_cast<const char*>(data), cut);
  size_t taken = 0;
  for (int read = 0; read < 2; ++read) {
    if (read == 1) in.append(reinterpret_cast<const char*>(data) + cut, size - cut);
    boost::beast::error_code ec;
    const size_t used = base::http::internal::PutHead(p, boost::asio::buffer(in), taken, kMaxHead, ec);
    in.erase(0, used);
    taken += used;
    if (!ec) return taken;
    if (ec != boost::beast::http::error::need_more) return 0;
  }
  return 0;
}

}  // namespace

int FuzzHead(const uint8_t* data, size_t size) {
  base::http::internal::HeadParser p;
  base::http::internal::PrepareHeadParser(p);
  p.eager(false);
  boost::beast::error_code ec;
  size_t used = base::http::internal::PutHead(p, boost::asio::buffer(data, size), 0, kMaxHead, ec);
  // The head is the same however it arrives, and never longer than the bound.
  const size_t whole = ec ? 0 : used;
  KV_FUZZ_CHECK(whole <= kMaxHead);
  KV_FUZZ_CHECK(HeadInTwoReads(data, size, size / 2) == whole);
  KV_FUZZ_CHECK(HeadInTwoReads(data, size, size - std::min<size_t>(size, 3)) == whole);
  if (ec || !p.is_header_done()) return 0;
  base::http::Request r;
  if (const char* refused = base::http::internal::RequestFromHead(p, r)) {
    KV_FUZZ_CHECK(*refused != '\0');
    return 0;
  }
  KV_FUZZ_CHECK(!r.header.Has("Host"));
  // The body, through a small buffer as the worker reads it; what the parser throws there ends
  // the request as a handler's failure does.
  p.eager(true);
  try {
    BodyRounds(p, data, size, used);
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzHead)
