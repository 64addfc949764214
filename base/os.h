#pragma once
// Operating-system failures in the platform's form, and making folders with their parents.
#include <sys/types.h>

#include <cerrno>

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// The platform's text of an errno value: the C library's text with its first letter in lower
// case ("no such file or directory"), as the platform writes it.
std::string ErrnoText(int err);

// A failed operation on a path: "<op> <path>: <reason>", shown by "%T" as "*fs.PathError".
// The errno stays readable so callers can tell "does not exist" from other failures.
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Error() const override { return op_ + " " + path_ + ": " + ErrnoText(errno_); }
  std::string TypeName() const override { return "*fs.PathError"; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

inline Error NewPathError(std::string op, std::string path, int err) {
  return std::make_shared<PathError>(std::move(op), std::move(path), err);
}

// The errno of a PathError, 0 for any other error or none.
int ErrnoOf(const Error& err);
// True for a PathError saying the path does not exist.
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

// Creates the folder and every missing parent with perm (before the process's mask). An
// existing folder is success; a path (or parent) that exists as something else fails with
// "mkdir <path>: not a directory"; otherwise the failure names the first folder that could not
// be made. A final folder removed by someone else between its creation and the check reports
// "file exists", so callers racing with a remover may try again.
Error MkdirAll(const std::string& path, mode_t perm);

// The whole content of the file; the failure is a PathError of "open" or "read".
std::pair<std::string, Error> ReadFile(const std::string& path);

// The folder for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

}  // namespace base
