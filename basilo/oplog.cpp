/*
 * Writes operation records to a table whose name is set at run time, plus one row per index key in
 * the table's "_idx" companion. The name is a global under a mutex, and an empty name makes Submit
 * return without touching the database. For each record, "action" and "timestamp" go to their own
 * columns and the remaining properties are stored as JSON with sorted keys. The requested keys'
 * values become index rows that point at the log row's id. All inserts run in one transaction
 * inside guardo::Catch, so a failure rolls them back and returns an error.
 */
#include "basilo/oplog.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "guardo/guardo.h"
#include "basilo/pager.h"

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;

std::mutex g_mu;
std::string g_table;

std::string Table() {
  std::lock_guard lock(g_mu);
  return g_table;
}

// A record value as a statement argument: null when missing or null, a text as itself, any
// other value as its JSON text.
sqlino::Arg ArgOf(const Json* v) {
  if (!v || v->is_null()) return sqlino::Arg();
  if (v->is_string()) return sqlino::Arg(v->get<std::string>());
  return sqlino::Arg(base::json::Marshal(*v));
}

}  // namespace

base::Error OpLog::Submit(sqlino::DB& db, const std::vector<std::string>& keys) const {
  // Copied once under the lock, so a concurrent SetOpLogTable cannot change the name
  // mid-submission.
  const std::string table = Table();
  if (table.empty()) return nullptr;
  return guardo::Catch([&] {
    sqlino::Begin(db, [&](sqlino::Tx& tx) {
      sqlino::Stmt log = sqlino::Prepare(
          tx, "INSERT INTO " + table + " (oper_id,oper_name,\naction,cli_addr,props,timestamp) VALUES (?,?,?,?,?,?)");
      sqlino::Stmt idx = sqlino::Prepare(tx, "INSERT INTO " + table + "_idx (oplog_id,idx)\nVALUES (?,?)");
      // Unix milliseconds, taken once and used for every record without a usable timestamp.
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // Each record is copied because its action and timestamp keys are erased below.
      for (Json rec : Recs) {
        if (!rec.is_object()) guardo::Raise("OpLog.Submit: a record is not a map");
        const auto action = rec.find("action");
        // Only an empty string action skips a record. A missing or null action is stored as NULL.
        if (action != rec.end() && action->is_string() && action->get_ref<const std::string&>().empty()) continue;
        const sqlino::Arg action_arg = ArgOf(action != rec.end() ? &*action : nullptr);
        Json stamp;
        if (auto t = rec.find("timestamp"); t != rec.end()) stamp = *t;
        rec.erase("action");
        rec.erase("timestamp");
        // "0x10" is read as 16. A value that cannot be read becomes 0, and anything below 1 (for
        // example -5) takes now.
        auto [ts, bad] = AnyInt<int64_t>(stamp);
        if (bad) ts = 0;
        Json props = rec;
        base::json::SortKeys(props);
        const sqlino::Result r =
            log.Exec({OperID, OperName, action_arg, ClientAddr, base::json::Marshal(props), ts >= 1 ? ts : now});
        // Keys are looked up after action and timestamp are erased, so those two keys always index
        // as NULL. A missing key gives a NULL row, while an empty string value gives no row.
        for (const std::string& key : keys) {
          const auto v = rec.find(key);
          if (v != rec.end() && v->is_string() && v->get_ref<const std::string&>().empty()) continue;
          // last_insert_id ties each index row to the log row just inserted.
          idx.Exec({r.last_insert_id, ArgOf(v != rec.end() ? &*v : nullptr)});
        }
      }
    });
  });
}

namespace detail {
void SetOpLogTable(std::string name) {
  std::lock_guard lock(g_mu);
  g_table = std::move(name);
}
}  // namespace detail

}  // namespace basilo
