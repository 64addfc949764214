#pragma once
// A response writer that records what a handler wrote, for tests.
#include <string>

#include "base/http/response.h"

namespace base::http {

class ResponseRecorder : public ResponseWriter {
 public:
  int code = 200;           // the status written (200 when nothing was)
  ::base::http::Header header_map;     // the header as the handler left it
  ::base::http::Header sent_header;    // the header at the moment the status was sent
  std::string body;
  bool wrote_header = false;
  bool flushed = false;

  ::base::http::Header& Header() override { return header_map; }
  void WriteHeader(int c) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
};

}  // namespace base::http
