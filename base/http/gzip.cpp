/*
 * Compresses response bodies with zlib's deflate in gzip framing, and compresses or inflates whole
 * gzip buffers. A GzipWriter is pointed at a target writer by Reset and fed by Write. Flush can
 * drain it mid-stream, and Close ends the stream with the gzip trailer. Write, Flush and Close all
 * go through Deflate, which pumps compressed output in 32 KiB chunks into the wrapped writer.
 * GzipCompress and GzipDecompress work on whole buffers with a stream that lives only for the
 * call.
 */
#include "base/http/gzip.h"

#include <cstring>

namespace base::http {
namespace {

// Builds the error text from the message zlib left on the stream when it set one, else from the
// decimal return code.
Error ZError(const char* what, int code, const z_stream& zs) {
  std::string text = std::string("gzip: ") + what + ": ";
  text += zs.msg ? zs.msg : std::to_string(code);
  return NewError(text);
}

}  // namespace

GzipWriter::GzipWriter(int level) {
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

GzipWriter::GzipWriter(ResponseWriter& w, int level) : GzipWriter(level) { Reset(w); }

GzipWriter::~GzipWriter() { deflateEnd(&zs_); }

// Reuses zlib's allocated state for a fresh stream; clearing closed_ lets Write accept data again
// after an earlier Close.
void GzipWriter::Reset(ResponseWriter& w) {
  deflateReset(&zs_);
  w_ = &w;
  started_ = false;
  closed_ = false;
}

void GzipWriter::WriteHeader(int code) {
  w_->Header().Del("Content-Length");
  w_->WriteHeader(code);
}

// With Z_FINISH it loops until Z_STREAM_END, so the whole trailer is written. Otherwise it stops
// once a deflate call leaves output room, since zlib then had nothing more to emit. Each round
// reuses out_ as a 32 KiB buffer and forwards only its filled part. A failing write from the
// wrapped writer ends the loop with that error.
Error GzipWriter::Deflate(std::string_view data, int flush) {
  started_ = true;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    out_.resize(32768);
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return ZError("deflate", rc, zs_);
    size_t have = out_.size() - zs_.avail_out;
    if (have > 0) {
      if (Error e = w_->Write(std::string_view(out_.data(), have))) return e;
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) break;
      continue;
    }
    if (zs_.avail_out != 0) break;
  }
  return nullptr;
}

Error GzipWriter::Write(std::string_view data) {
  if (!w_) return NewError("gzip: writer not set");
  // Empty data is checked before closed_, so it reaches the wrapped writer even after Close.
  if (data.empty()) return w_->Write(data);
  if (closed_) return NewError("gzip: write after close");
  return Deflate(data, Z_NO_FLUSH);
}

Error GzipWriter::Flush() {
  // After Close the compressor holds nothing more, so only the wrapped writer is flushed.
  if (!w_) return nullptr;
  if (!closed_) {
    if (Error e = Deflate({}, Z_SYNC_FLUSH)) return e;
  }
  return w_->Flush();
}

Error GzipWriter::Close() {
  // Closing twice, or before any Reset, does nothing and returns no error.
  if (!w_ || closed_) return nullptr;
  closed_ = true;
  return Deflate({}, Z_FINISH);
}

std::string GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // The output is sized up front from deflateBound plus 32 bytes, so a single Z_FINISH call is
  // made; the string is then trimmed to what deflate wrote.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

Error GzipDecompress(std::string_view data, std::string& out) {
  out.clear();
  z_stream zs{};
  // windowBits 15 + 16 makes inflate expect gzip framing.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[32768];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR means inflate could make no progress, here because the input ran out before the
    // stream end. That case is reported as "unexpected EOF", while other codes keep zlib's
    // message.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      Error e = ZError("inflate", rc, zs);
      inflateEnd(&zs);
      return rc == Z_BUF_ERROR ? NewError("unexpected EOF") : e;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return nullptr;
}

}  // namespace base::http
