#include "korvane/api/gui.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/http/fs.h"
#include "base/http/url.h"
#include "base/os.h"
#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "restiva/restiva.h"

namespace korvane {

// Empty until loadGUI runs readGUIVersion on the configured folder.
std::string guiVersion;

std::string readGUIVersion(const std::string& folder) {
  const std::string path = folder + "/VERSION";
  const auto [text, err] = base::ReadFile(path);
  // A missing file gives "unknown"; any other read failure gives its text, e.g. a directory named
  // VERSION gives "read <path>: is a directory".
  if (err) return base::IsNotExist(err) ? "unknown" : err->Error();
  return std::string(base::TrimASCIISpace(text));
}

namespace {

restiva::Result serveGUIFile(const std::string& folder, base::http::ResponseWriter& w, base::http::Request& r) {
  // The request path is made rooted with "/" before cleaning, then joined to the folder.
  std::string path = folder + base::http::CleanPath("/" + r.url.path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Names that cannot be a file of the folder are the console's own routes, as missing ones are.
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
      guardo::Raise(base::NewPathError("stat", path, errno));
    }
    // Falling back to the folder lets ServeFile answer with its start page, so deep links of the
    // console load it.
    path = folder;
  }
  base::http::ServeFile(w, r, path);
  // ServeFile has already written the answer, so nothing more is returned.
  return {};
}

}  // namespace

restiva::api::APIPtr GUIHandler(const std::string& folder) {
  return restiva::api::New("/")->WithHandlers(
      restiva::handler::New("*")->IsHidden()->WithActions(
          [folder](restiva::arg::Args&, base::http::ResponseWriter& w, base::http::Request& r) {
            return serveGUIFile(folder, w, r);
          }));
}

// The version is read before registration, so the first request already sees it.
void loadGUI(base::http::ServeMux& mux) {
  guiVersion = readGUIVersion(config.GUIPath);
  Serve(mux, GUIHandler(config.GUIPath));
}

}  // namespace korvane
