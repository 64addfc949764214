#pragma once
// Static files: a folder served under a router path, or one file, with index.html for folders,
// the redirects of folder paths, folder listings, Last-Modified and If-Modified-Since, single byte
// ranges and content types by extension or content.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/response.h"

namespace base::http {

class Request;

struct FileServerOptions {
  // No name leads out of the root, by a symbolic link either: such a name is not found.
  bool beneath = false;
  // A folder without an index.html is answered with a listing, else as not found.
  bool listings = true;
};

// Serves the folder root: the request path names a file inside it.
std::shared_ptr<Handler> FileServer(std::string root, FileServerOptions opts = {});

// True when the path holds a ".." segment, "/" and "\\" both counting as separators.
bool ContainsDotDot(std::string_view path);

// Serves the file or folder at name. A request path holding a ".." segment is refused with 400
// "invalid URL path".
void ServeFile(ResponseWriter& w, Request& r, const std::string& name);

// Serves content already in memory with conditional requests and ranges; name gives the type by
// extension when "Content-Type" is not set.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name,
                  std::chrono::system_clock::time_point modtime, const std::string& content);

}  // namespace base::http
