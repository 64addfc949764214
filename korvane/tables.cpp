/*
 * Creates the hub's tables from the embedded schema files and seeds the console menu. InitDB runs
 * initSchema before initMenu, because initMenu counts rows of the menu table that the schema
 * creates. proc walks the folder, writes one progress line per file and passes each file's text to
 * a callback, which initSchema points at Exec inside one transaction.
 */
#include "korvane/tables.h"

#include <iostream>

#include "basilo/role.h"

extern const std::vector<std::pair<std::string, std::string>> hub_schema;

namespace korvane {

namespace {
constexpr uint64_t kRoleAdmin = basilo::RoleAdmin;
}  // namespace

const std::map<std::string, module>& defaultModules() {
  // Built once, at the first call, by this lambda; later calls return the same map.
  static const std::map<std::string, module> modules = [] {
    std::map<std::string, module> m;
    for (module x : {
             module{"用户", "/user", "user-outlined", "", 1, kRoleAdmin},
             module{"项目", "/project", "BarsOutlined", "", 2, kRoleAdmin},
             module{"设备", "/equipment", "AppstoreOutlined", "", 3, kRoleAdmin},
             module{"组网数据汇总", "/dataview", "PieChartOutlined", "", 4, kRoleAdmin},
         }) {
      // Keyed by URL, so the map and initMenu's inserts follow URL order, not Seq order; Seq is
      // stored in its own column.
      m.emplace(x.URL, x);
    }
    return m;
  }();
  return modules;
}

const sqlino::Folder& schemaFiles() { return hub_schema; }

void proc(const sqlino::Folder& folder, std::ostream& out, const std::function<void(const std::string&)>& fn) {
  for (const auto* f : sqlino::Walk(folder)) {
    out << "init table: " << sqlino::BaseName(f->first) << "\n";
    // Flushed before the file runs, so its line is written out even when the statement raises.
    out.flush();
    fn(f->second);
  }
}

void initSchema(sqlino::DB& db, std::ostream& out) {
  sqlino::Begin(db, [&](sqlino::Tx& tx) {
    proc(schemaFiles(), out, [&](const std::string& text) { sqlino::Exec(tx, text); });
  });
}

void initMenu(sqlino::DB& db) {
  int64_t count = 0;
  sqlino::Scan(sqlino::Row(sqlino::Query(db, "SELECT COUNT(*) FROM menu")), count);
  // An existing menu is never changed, also when entries were removed from it.
  if (count != 0) return;
  sqlino::Begin(db, [&](sqlino::Tx& tx) {
    for (const auto& [url, m] : defaultModules()) {
      sqlino::Exec(tx, "INSERT INTO menu (seq, url, parent, title, icon, auth) VALUES (?, ?, ?, ?, ?, ?)", m.Seq,
                   m.URL, m.Parent, m.Title, m.Icon, m.Auth);
    }
  });
}

void InitDB(sqlino::DB& db, std::ostream& out) {
  initSchema(db, out);
  initMenu(db);
}

void InitDB(sqlino::DB& db) { InitDB(db, std::cout); }

}  // namespace korvane
