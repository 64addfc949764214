#pragma once
// The management console's static files, served for every path no other endpoint takes, and
// the console's version text.
#include <string>

#include "restiva/api/api.h"

namespace korvane {

// The console's version: the trimmed content of "VERSION" in the console folder, "unknown"
// without that file, the read failure's text otherwise. Read by loadGUI, before serving starts.
extern std::string guiVersion;

// The version text of the console folder, as guiVersion holds it.
std::string readGUIVersion(const std::string& folder);

// The hidden catch-all endpoint "/" for any method over the folder: the request path names a
// file in it; a path that names nothing there is answered with the folder itself (its
// index.html), so the console's own routes reach its start page. Folders without "/" at the end
// are redirected first, a ".." segment is refused with 400.
restiva::api::APIPtr GUIHandler(const std::string& folder);

}  // namespace korvane
