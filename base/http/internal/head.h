#pragma once
// How the server reads a request head and turns it into the request handlers see; apart from
// the connection so the steps can be tested and fuzzed on their own.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/http/request.h"

namespace base::http::internal {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A parser ready for a head; PutHead bounds the head, and the body has no bound of the parser's.
void PrepareHeadParser(HeadParser& p);

// Feeds received bytes to the parser and returns how many it used; ec is need_more while the
// head is incomplete. taken is what the parser used of the head before: the head as a whole is
// bounded by max_header_bytes however it is split into reads (header_limit past it). The
// parser's exceptions become errors: header_limit for a field longer than the header store
// takes (under the header limit), bad_value for any other.
size_t PutHead(HeadParser& p, boost::asio::const_buffer data, size_t taken, size_t max_header_bytes,
               boost::beast::error_code& ec);

// RequestFromHead's reason for a head that names a transfer coding other than chunked alone: the
// server decodes no other, and answers it with 501 rather than 400.
inline constexpr char kUnsupportedCoding[] = "unsupported transfer encoding";

// Fills method, target, protocol, header (canonical keys, "Host" moved to r.host), close, the
// parsed URL and the content length (-1 when chunked) from a parser whose head is complete.
// Returns the reason of the 400 reply for a head the server refuses, else null.
const char* RequestFromHead(const HeadParser& p, Request& r);

}  // namespace base::http::internal
