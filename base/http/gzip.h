#pragma once
// A gzip-compressing response writer over another writer.
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.h"
#include "base/http/response.h"

namespace base::http {

class GzipWriter : public ResponseWriter {
 public:
  // level: zlib level (Z_DEFAULT_COMPRESSION by default). Reset() points it at a writer.
  explicit GzipWriter(int level = Z_DEFAULT_COMPRESSION);
  GzipWriter(ResponseWriter& w, int level = Z_DEFAULT_COMPRESSION);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Starts a new stream into w (the compressor is reused).
  void Reset(ResponseWriter& w);

  ::base::http::Header& Header() override { return w_->Header(); }
  // Removes any "Content-Length" (the compressed length differs), then passes the status on.
  void WriteHeader(int code) override;
  // Non-empty data goes through the compressor; empty data straight to the wrapped writer.
  Error Write(std::string_view data) override;
  // Sends what the compressor holds (a sync flush), then flushes the wrapped writer.
  Error Flush() override;
  ResponseWriter* Unwrap() override { return w_; }

  // Finishes the stream (the gzip trailer). The writer can be Reset for another response.
  Error Close();

 private:
  Error Deflate(std::string_view data, int flush);
  ResponseWriter* w_ = nullptr;
  z_stream zs_{};
  bool started_ = false;  // header state: something was compressed since Reset
  bool closed_ = true;
  std::string out_;
};

// Compresses or decompresses a whole buffer (gzip format).
std::string GzipCompress(std::string_view data, int level = Z_DEFAULT_COMPRESSION);
Error GzipDecompress(std::string_view data, std::string& out);

}  // namespace base::http
