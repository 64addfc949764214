#pragma once
// A fake device-management service (CCS) on 127.0.0.1 that echoes what it receives: every
// request is recorded and, unless an answer is set for its path, answered 200 with a JSON
// object {"method", "path", "query", "host", "header": {name: [values]}, "body"}.
//
// Thread safety: every member may be called while the server runs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/http/header.h"

namespace fakes {

struct CCSCall {
  std::string method;
  std::string path;
  std::string raw_query;
  std::string host;
  base::http::Header header;
  std::string body;
};

// An answer that misbehaves: the head of a 200 answer (unless head is false), then `pieces`
// pieces of `piece_bytes` bytes, `gap` apart (-1: without end, until the caller leaves), then,
// when hang is set, nothing more until the fake ends or its caller has gone.
struct Trickle {
  bool head = true;
  int pieces = 0;
  size_t piece_bytes = 1024;
  std::chrono::milliseconds gap{0};
  bool hang = false;
  int64_t content_length = -1;  // declared in the head; -1: chunked

  static Trickle Silent() { return {.head = false, .hang = true}; }
  static Trickle Stall() { return {.pieces = 1, .hang = true}; }
  static Trickle Endless() { return {.pieces = -1}; }
};

class FakeCCS {
 public:
  FakeCCS();
  ~FakeCCS();
  FakeCCS(const FakeCCS&) = delete;
  FakeCCS& operator=(const FakeCCS&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string Url() const;

  std::vector<CCSCall> Calls() const;
  size_t Count() const;

  // Answers requests to path with this status, content type and body instead of the echo.
  void SetAnswer(const std::string& path, int status, std::string body,
                 std::string content_type = "text/plain; charset=utf-8");
  // Answers requests to path as t says, in place of the echo or a set answer.
  void SetTrickle(const std::string& path, Trickle t);
  // Requests being answered now (a silent or hanging answer stays here until its caller has gone
  // or the fake ends), and the body bytes the trickled answers have written in all.
  size_t Busy() const;
  uint64_t SentBytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
