#pragma once
// A fake device-management service (CCS) on 127.0.0.1 that echoes what it receives: every
// request is recorded and, unless an answer is set for its path, answered 200 with a JSON
// object {"method", "path", "query", "host", "header": {name: [values]}, "body"}.
//
// Thread safety: every member may be called while the server runs.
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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
