/*
 * Keeps an in-memory map from role index to roleInfo. The map is rebuilt from a database table and
 * replaced whole through a snapshot, so readers never see a half-built map. InitRoles must run
 * first, since it records the pool and table name that every later query reads. SetRole and
 * DelRole change the table and then reload it. Each reload takes a ticket before its query, and
 * Publish drops a finished map whose ticket is older than the last one published. The Role
 * queries, GetRole and AllRoles only read the current snapshot.
 */
#include "basilo/role.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/snapshot.h"
#include "guardo/guardo.h"
#include "basilo/text.h"

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;
using RoleMap = std::map<uint8_t, roleInfo>;

// Starts as an empty map, so a read before InitRoles finds no roles rather than a null pointer.
base::Snapshot<const RoleMap> g_roles{std::make_shared<const RoleMap>()};

// The table and its pool, set by InitRoles.
struct Table {
  std::shared_ptr<sqlino::DB> db;
  std::string name;
};
std::mutex g_table_mu;
Table g_table;

// Copies the table under the lock, so the shared_ptr keeps the pool alive for the caller even if
// InitRoles replaces it. Raises when no pool has been stored.
Table CurrentTable() {
  std::lock_guard lock(g_table_mu);
  if (!g_table.db) guardo::Raise("roles: the role table is not set up (InitRoles)");
  return g_table;
}

// Each load takes a ticket before its query and publishes only when no later-ticketed load
// has published yet: a later query sees every change an earlier one saw, so the cache never
// goes back to an older table.
std::mutex g_publish_mu;
uint64_t g_tickets = 0;
uint64_t g_published = 0;
std::function<void()> g_load_hook;

uint64_t TakeTicket() {
  std::lock_guard lock(g_publish_mu);
  return ++g_tickets;
}

void Publish(uint64_t ticket, std::shared_ptr<const RoleMap> roles) {
  std::lock_guard lock(g_publish_mu);
  // Equal tickets pass. A lower ticket means a load that started later has already published:
  // ticket 5 finishing after ticket 6 is dropped.
  if (ticket < g_published) return;
  g_published = ticket;
  g_roles.store(std::move(roles));
}

std::shared_ptr<const RoleMap> Cache() { return g_roles.load(); }

// Rebuilds the cache from the table.
void loadRoles() {
  const Table t = CurrentTable();
  // The ticket is taken before the query, so ticket order matches the order of the table reads.
  const uint64_t ticket = TakeTicket();
  auto next = std::make_shared<RoleMap>();
  sqlino::Rows rows = sqlino::Query(*t.db, "SELECT id,name,memo FROM " + t.name);
  while (rows.Next()) {
    int64_t id = 0;
    std::string name;
    std::optional<std::string> memo;
    rows.Scan(id, name, memo);
    name = std::string(detail::TrimSpace(name));
    if (name.empty()) continue;
    // A tinyint id fits. RoleOf gives no bit past index 24: id 30 would need bit 69, so its Role
    // is 0 and it matches no mask.
    const auto idx = static_cast<uint8_t>(id);
    roleInfo info;
    info.Name = std::move(name);
    info.Memo = memo.value_or("");
    info.Role = RoleOf(idx);
    info.Idx = idx;
    (*next)[idx] = std::move(info);
  }
  // Runs after the query and before publication, the window in which another reload can overtake
  // this one.
  if (g_load_hook) g_load_hook();
  Publish(ticket, std::move(next));
}

void CheckIndex(unsigned idx) {
  // Only 2 to 24 pass. Index 1 is the administrator row that InitRoles rewrites, and 0 and 25
  // upward have no role bit.
  if (idx <= 1 || idx >= 25) guardo::Raise(base::Sprintf("invalid role index (%d)", {idx}));
}

}  // namespace

std::vector<roleInfo> Role::Values(const Localizer& ll) const {
  std::vector<roleInfo> out;
  // Walks one snapshot for the whole loop, in ascending index order as the map keeps it.
  for (const auto& [idx, info] : *Cache()) {
    if (!Is(info.Role)) continue;
    roleInfo copy = info;
    if (ll) copy.Name = ll(info.Name);
    out.push_back(std::move(copy));
  }
  return out;
}

std::string Role::Caption() const {
  std::string out;
  for (const auto& [idx, info] : *Cache()) {
    if (!Is(info.Role)) continue;
    if (!out.empty()) out += ',';
    out += info.Name;
  }
  return out;
}

bool Role::Valid() const {
  for (const auto& [idx, info] : *Cache()) {
    if (Is(info.Role)) return true;
  }
  return false;
}

Json roleInfo::ToJson() const {
  return Json{
      {"idx", Idx},
      {"mask", base::Sprintf("%06x", {uint64_t(Role) >> 40})},
      {"memo", Memo},
      {"name", ll ? ll(Name) : Name},
      {"role", std::to_string(uint64_t(Role))},
  };
}

std::string roleInfo::MarshalJSON() const { return base::json::Marshal(ToJson()); }

void to_json(Json& j, const roleInfo& r) { j = r.ToJson(); }
void to_json(Json& j, Role r) { j = uint64_t(r); }

Json RolesJson(const std::vector<roleInfo>& roles) {
  Json list = Json::array();
  for (const roleInfo& ri : roles) list.push_back(ri.ToJson());
  return list;
}

base::Error InitRoles(std::shared_ptr<sqlino::DB> db, std::string table) {
  {
    std::lock_guard lock(g_table_mu);
    g_table = Table{std::move(db), std::move(table)};
  }
  // An empty map under a fresh ticket drops the previous table's roles and outranks every load
  // that started earlier.
  Publish(TakeTicket(), std::make_shared<const RoleMap>());
  return guardo::Catch([&] {
    const Table t = CurrentTable();
    sqlino::Exec(*t.db, "CREATE TABLE IF NOT EXISTS " + t.name +
                            " (\n"
                            "  id tinyint NOT NULL COMMENT 'ID',\n"
                            "  name varchar(32) NOT NULL COMMENT '名称',\n"
                            "  memo varchar(255) DEFAULT '' COMMENT '备注',\n"
                            "  created datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
                            "  updated datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),\n"
                            "  PRIMARY KEY (id),\n"
                            "  UNIQUE KEY name (name)\n"
                            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='角色'");
    // REPLACE deletes and reinserts row 1, so the name is restored and memo falls back to its
    // default ''.
    sqlino::Exec(*t.db, "REPLACE INTO " + t.name + "(id,name) VALUES (1,'basilo:role_admin')");
    loadRoles();
  });
}

std::pair<bool, base::Error> SetRole(unsigned idx, const std::string& name, const std::string& memo) {
  bool stored = false;
  base::Error err = guardo::Catch([&] {
    CheckIndex(idx);
    const std::string trimmed(detail::TrimSpace(name));
    if (trimmed.empty()) guardo::Raise("role name cannot be empty");
    const Table t = CurrentTable();
    // INSERT IGNORE affects zero rows when the id or the unique name already exists, which gives
    // false with no error.
    sqlino::Result r = sqlino::Exec(*t.db, "INSERT IGNORE INTO " + t.name + "(id,name,memo) VALUES (?,?,?)", idx, trimmed, memo);
    // Reloads even when nothing was inserted. If the reload raises, err is set and the result is
    // false.
    loadRoles();
    stored = r.rows_affected == 1;
  });
  return {err ? false : stored, err};
}

std::pair<bool, base::Error> DelRole(unsigned idx, const std::function<std::vector<Role>()>& inUse) {
  bool deleted = false;
  base::Error err = guardo::Catch([&] {
    CheckIndex(idx);
    const Role role = RoleOf(idx);
    if (inUse) {
      for (Role held : inUse()) {
        // Returns from the lambda only: no error, deleted stays false, and the row remains.
        if (held.Is(role)) return;
      }
    }
    const Table t = CurrentTable();
    sqlino::Exec(*t.db, "DELETE FROM " + t.name + " WHERE id=?", idx);
    loadRoles();
    deleted = true;
  });
  return {err ? false : deleted, err};
}

std::optional<roleInfo> GetRole(unsigned idx) {
  auto roles = Cache();
  // Indexes above 255 would wrap in the cast to a map key.
  if (idx > 255) return std::nullopt;
  auto it = roles->find(static_cast<uint8_t>(idx));
  if (it == roles->end()) return std::nullopt;
  roleInfo copy = it->second;
  copy.ll = {};
  return copy;
}

std::vector<roleInfo> AllRoles(const Localizer& ll) {
  std::vector<roleInfo> out;
  for (const auto& [idx, info] : *Cache()) {
    roleInfo copy = info;
    // Each copy carries ll, so its ToJson translates the name.
    copy.ll = ll;
    out.push_back(std::move(copy));
  }
  return out;
}

namespace detail {
void SetRoleLoadHook(std::function<void()> hook) { g_load_hook = std::move(hook); }
}  // namespace detail

}  // namespace basilo
