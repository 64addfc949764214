// The HTTP request head as the server reads it: the parser with the server's limits, the step
// that builds the handler's request, then the body as far as the input goes.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/http/internal/head.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {

namespace {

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

}  // namespace

int FuzzHead(const uint8_t* data, size_t size) {
  base::http::internal::HeadParser p;
  base::http::internal::PrepareHeadParser(p, 8 << 10);
  p.eager(false);
  boost::beast::error_code ec;
  size_t used = base::http::internal::PutHead(p, boost::asio::buffer(data, size), 0, 8 << 10, ec);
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
