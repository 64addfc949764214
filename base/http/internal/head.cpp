#include "base/http/internal/head.h"

#include <limits>
#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace base::http::internal {

namespace http = boost::beast::http;

void PrepareHeadParser(HeadParser& p, size_t max_header_bytes) {
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  p.body_limit(std::numeric_limits<uint64_t>::max());
}

size_t PutHead(HeadParser& p, boost::asio::const_buffer data, boost::beast::error_code& ec) {
  try {
    return p.put(data, ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  return 0;
}

const char* RequestFromHead(const HeadParser& p, Request& r) {
  const auto& msg = p.get();
  r.method = std::string(msg.method_string());
  r.request_uri = std::string(msg.target());
  const unsigned version = msg.version();
  r.proto_major = static_cast<int>(version / 10);
  r.proto_minor = static_cast<int>(version % 10);
  r.proto = "HTTP/" + std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor);
  for (const auto& f : msg) {
    r.header.fields()[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  }
  r.host = r.header.Get("Host");
  r.header.Del("Host");
  r.close = !msg.keep_alive();

  const size_t hosts = msg.count(http::field::host);
  if (r.ProtoAtLeast(1, 1) && hosts == 0) return "missing required Host header";
  if (hosts > 1) return "too many Host headers";
  if (ParseRequestURI(r.request_uri, r.url)) return "malformed request URI";
  if (r.host.empty()) r.host = r.url.host;

  const bool chunked = p.chunked();
  // A coding other than chunked last leaves the body's end unknown; guessing it lets a request
  // hide inside another's body.
  if (!chunked && msg.count(http::field::transfer_encoding)) return "unsupported transfer encoding";
  const auto cl = p.content_length();
  if (!chunked && cl && *cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "invalid Content-Length";
  r.content_length = chunked ? -1 : static_cast<int64_t>(cl ? *cl : 0);
  return nullptr;
}

}  // namespace base::http::internal
