#pragma once
// Byte streams in the platform's shape: a read gives some bytes and maybe an error; the end of
// a stream is the error ErrEOF().
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http {

// The end-of-stream error ("EOF"); compare with IsEOF.
const Error& ErrEOF();
bool IsEOF(const Error& err);

// "http: request body too large": a body past its bound, whether the server's or a reader's.
const Error& ErrBodyTooLarge();
// "http: request body exceeds the server's memory budget": a handler's read of its body would take
// the server past what it holds for all its clients together.
const Error& ErrBodyBudget();

struct ReadResult {
  size_t n = 0;
  Error err;  // ErrEOF() at the end; n may be > 0 together with an error
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads to the end. With a limit, reading more than limit bytes stops with the error
// "http: request body too large" (the bytes read so far stay in out).
Error ReadAll(Reader& r, std::string& out, size_t limit = SIZE_MAX);

// A reader that fails with "http: request body too large" once more than n bytes were asked of it.
class MaxBytesReader : public Reader {
 public:
  MaxBytesReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  Reader& r_;
  int64_t left_;
  Error err_;
};

}  // namespace base::http
