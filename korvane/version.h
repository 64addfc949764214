#pragma once
#include <string>

namespace korvane {

// The version text the hub states everywhere: the command line, the reply field "version",
// "/api/version" and the User-Agent of its relays.
std::string verinfo();

}  // namespace korvane
