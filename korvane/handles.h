#pragma once
// The hub's process-wide handles, made by bringUp and read without locks afterwards: the
// database pool, the service log and the logins of the super users. Files that use only these
// include this header, not the configuration record and every section type it holds.
#include <memory>
#include <set>
#include <string>

namespace sqlino {
class DB;
}
namespace scribo {
class Logger;
}

namespace korvane {

extern std::shared_ptr<sqlino::DB> db;
extern scribo::Logger svcLog;
extern std::set<std::string> superUsers;

}  // namespace korvane
