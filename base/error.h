#pragma once
// The error value every layer passes around: an immutable object with a text.
#include <memory>
#include <string>

namespace base {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
  // The name "%T" prints for this error.
  virtual std::string TypeName() const { return "*errors.errorString"; }
};

// Null means "no error".
using Error = std::shared_ptr<const ErrorValue>;

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

inline Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

}  // namespace base
