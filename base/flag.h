#pragma once
// The platform's command-line flag parser: "-name", "--name", "-name=value", "-name value";
// parsing stops at the first non-flag argument or after "--".
#include <map>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error the message and the usage are in
  // error_text(); on Help the usage alone. Callers exit 2 on Error and 0 on Help.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error_text() const { return error_text_; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string usage;
    std::string default_value;
  };
  Outcome Fail(const std::string& message);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::string error_text_;
  std::vector<std::string> rest_;
};

}  // namespace base
