#pragma once
// The hub's own tables: created from the embedded schema files at every start, and the console
// menu seeded with its default modules while the menu table is empty.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "sqlino/sqlino.h"

namespace korvane {

// One default menu module.
struct module {
  std::string Title;
  std::string URL;
  std::string Icon;
  std::string Parent;
  int Seq = 0;
  uint64_t Auth = 0;  // role mask
};

// The default modules by URL.
const std::map<std::string, module>& defaultModules();

// The embedded folder "schema": (file name, statement), ascending by name.
const sqlino::Folder& schemaFiles();

// initSchema, then initMenu. Failures are raised; "init table" lines go to standard output.
void InitDB(sqlino::DB& db);
void InitDB(sqlino::DB& db, std::ostream& out);

// Runs the schema files in one transaction, writing "init table: <name>" for each.
void initSchema(sqlino::DB& db, std::ostream& out);
// Calls fn with the text of every file of the folder, sub-folders walked the same way.
void proc(const sqlino::Folder& folder, std::ostream& out, const std::function<void(const std::string&)>& fn);
// Inserts the default modules when the menu table has no row.
void initMenu(sqlino::DB& db);

}  // namespace korvane
