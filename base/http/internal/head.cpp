#include "base/http/internal/head.h"

#include <limits>
#include <stdexcept>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/ascii.h"

namespace base::http::internal {

namespace http = boost::beast::http;

namespace {

// Whether the Transfer-Encoding fields name one coding, chunked (empty list elements aside).
bool OnlyChunked(const http::request<http::buffer_body>& msg) {
  int codings = 0;
  auto [it, last] = msg.equal_range(http::field::transfer_encoding);
  for (; it != last; ++it) {
    std::string_view v = it->value();
    for (size_t at = 0; at <= v.size();) {
      size_t comma = std::min(v.find(',', at), v.size());
      std::string_view c = TrimBlanks(v.substr(at, comma - at));
      at = comma + 1;
      if (c.empty()) continue;
      if (++codings > 1 || !boost::beast::iequals(c, "chunked")) return false;
    }
  }
  return codings == 1;
}

}  // namespace

void PrepareHeadParser(HeadParser& p) {
  p.body_limit(std::numeric_limits<uint64_t>::max());
}

size_t PutHead(HeadParser& p, boost::asio::const_buffer data, size_t taken, size_t max_header_bytes,
               boost::beast::error_code& ec) {
  // The parser bounds only what it has not taken yet, and each part of the head (its first line,
  // its fields) on its own: give it what is left, and count the whole.
  if (taken >= max_header_bytes) {
    ec = http::error::header_limit;
    return 0;
  }
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(max_header_bytes - taken, UINT32_MAX)));
  try {
    const size_t used = p.put(data, ec);
    // An incomplete head is all that is there, and at least a byte more.
    if ((!ec && taken + used > max_header_bytes) ||
        (ec == http::error::need_more && taken + data.size() >= max_header_bytes))
      ec = http::error::header_limit;
    return used;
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
  // Only chunked alone is decoded: another coding before it would reach the handler undecoded,
  // and without chunked last the body's end is unknown (guessing it lets a request hide inside
  // another's body).
  if (msg.count(http::field::transfer_encoding) && !OnlyChunked(msg)) return kUnsupportedCoding;
  const auto cl = p.content_length();
  if (!chunked && cl && *cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return "invalid Content-Length";
  r.content_length = chunked ? -1 : static_cast<int64_t>(cl ? *cl : 0);
  return nullptr;
}

}  // namespace base::http::internal
