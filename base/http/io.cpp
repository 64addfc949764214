/*
 * Shared stream errors, a reader over an owned string, and two ways to bound a read. ReadAll
 * drains any Reader into a string. MaxBytesReader wraps a Reader and stops past a byte count. Both
 * ask for one byte past their bound so that a body of exactly the bound can be told from a longer
 * one.
 */
#include "base/http/io.h"

#include <algorithm>
#include <cstring>

namespace base::http {

const Error& ErrEOF() {
  static const Error eof = NewError("EOF");
  return eof;
}

bool IsEOF(const Error& err) { return err && err == ErrEOF(); }

ReadResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

const Error& ErrBodyTooLarge() {
  static const Error e = NewError("http: request body too large");
  return e;
}

const Error& ErrBodyBudget() {
  static const Error e = NewError("http: request body exceeds the server's memory budget");
  return e;
}

namespace {
const Error& TooLarge() { return ErrBodyTooLarge(); }
}  // namespace

// With limit 10, once out holds 10 bytes room is 1. If the reader yields that byte, out reaches
// 11, is cut back to 10, and ErrBodyTooLarge is returned. An EOF ends the read with no error.
Error ReadAll(Reader& r, std::string& out, size_t limit) {
  char buf[16384];
  for (;;) {
    size_t want = sizeof buf;
    if (limit != SIZE_MAX) {
      // One byte more than allowed tells a body of exactly the limit from a larger one.
      size_t room = out.size() <= limit ? limit - out.size() + 1 : 1;
      want = std::min(want, room);
    }
    ReadResult res = r.Read(std::span<char>(buf, want));
    out.append(buf, res.n);
    if (limit != SIZE_MAX && out.size() > limit) {
      out.resize(limit);
      return TooLarge();
    }
    if (res.err) return IsEOF(res.err) ? nullptr : res.err;
    if (res.n == 0 && want == 0) return nullptr;
  }
}

// left_ counts the bytes still allowed. Once err_ is set it sticks, and the inner reader is not
// called again. With 5 allowed and 100 asked, only 6 are requested; if 6 arrive, 5 are passed on
// along with the error.
ReadResult MaxBytesReader::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  if (buf.empty()) return {0, nullptr};
  // Ask for one byte beyond the limit to see whether the body ends exactly there.
  size_t want = buf.size();
  if (left_ + 1 < static_cast<int64_t>(want)) want = static_cast<size_t>(left_ + 1);
  ReadResult res = r_.Read(buf.subspan(0, want));
  if (static_cast<int64_t>(res.n) <= left_) {
    left_ -= static_cast<int64_t>(res.n);
    err_ = res.err;
    return res;
  }
  res.n = static_cast<size_t>(left_);
  left_ = 0;
  err_ = TooLarge();
  return {res.n, err_};
}

}  // namespace base::http
