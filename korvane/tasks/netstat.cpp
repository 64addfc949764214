#include "korvane/tasks/netstat.h"

#include <mutex>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/thread.h"
#include "basilo/basilo.h"
#include "guardo/guardo.h"
#include "korvane/handles.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/members.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"

namespace korvane {

std::atomic<bool> forceRefresh{false};

namespace {

using Json = nlohmann::ordered_json;

template <class... A>
void debugLog(std::string_view tmpl, const A&... args) {
  if (scribo::DebugMode()) svcLog(tmpl, args...);
}

constexpr std::string_view kUpsertHead =
    "INSERT INTO netstat (name, title, owner, sched, stats, uptime, lastrpt, updated) VALUES ";
constexpr std::string_view kUpsertRow = "(?,?,?,?,?,?,?,?)";
constexpr std::string_view kUpsertTail =
    " ON DUPLICATE KEY UPDATE sched=VALUES(sched), stats=VALUES(stats), uptime=VALUES(uptime), "
    "lastrpt=VALUES(lastrpt), updated=VALUES(updated), title=VALUES(title), owner=VALUES(owner)";

// Upserts of consecutive entries go as one statement: a page is stored in a few round trips
// rather than one per entry. A later row of the same name wins, as it would one by one.
class UpsertBatch {
 public:
  explicit UpsertBatch(sqlino::Tx& tx) : tx_(tx) {}
  void Add(sqlino::Args row) {
    for (auto& v : row) args_.push_back(std::move(v));
    ++rows_;
  }
  void Flush() {
    if (rows_ == 0) return;
    std::string sql(kUpsertHead);
    for (size_t i = 0; i < rows_; ++i) {
      if (i) sql += ',';
      sql += kUpsertRow;
    }
    sql += kUpsertTail;
    tx_.Exec(sql, args_);
    args_.clear();
    rows_ = 0;
  }

 private:
  sqlino::Tx& tx_;
  sqlino::Args args_;
  size_t rows_ = 0;
};

}  // namespace

NetCursor pageCursor(const Json& page) {
  NetCursor c;
  bool tie = page.size() >= kNetPageFull;
  for (const Json& e : page) {
    const int64_t u = IntOf(e, "updated");
    if (u > c.updated) c = {u, TextOf(e, "name")};
    if (tie && !page.empty() && u != IntOf(page.front(), "updated")) tie = false;
  }
  if (tie && c.updated > 0) {
    for (const Json& e : page) c.name = std::max(c.name, TextOf(e, "name"));
  }
  return c;
}

NetCursor storeNetPage(sqlino::DB& db, const std::string& addr, const Json& page) {
  guardo::Assert(page.is_array(), "netstat page is not a list");
  auto tx = db.BeginTx();
  UpsertBatch batch(*tx);
  for (const Json& e : page) {
    guardo::Assert(e.is_object(), "netstat entry is not an object");
    const std::string name = TextOf(e, "name");
    if (IntOf(e, "deleted") != 0) {
      batch.Flush();
      tx->Exec("DELETE FROM netstat WHERE name=?", {name});
      continue;
    }
    const std::string stats = TextOf(e, "stats");
    Json parsed;
    // Within the peers' value budget: the text is a part of the page, but decoding it costs as
    // much again as a page of its values would.
    if (base::Error err = base::json::Unmarshal(
            stats, parsed, {.max_values = basilo::kPeerAnswerValues, .max_bytes = basilo::kPeerAnswerBytes})) {
      if (base::json::AsTooManyValues(err)) {
        svcLog("collectNetStat({{s}}): entry {{name}} skipped: stats holds more than {{n}} values", "s", addr, "name",
               name, "n", static_cast<int64_t>(basilo::kPeerAnswerValues));
        continue;
      }
      if (base::json::AsTooLarge(err)) {
        svcLog("collectNetStat({{s}}): entry {{name}} skipped: stats too large to decode (more than {{n}} bytes decoded)",
               "s", addr, "name", name, "n", static_cast<int64_t>(basilo::kPeerAnswerBytes));
        continue;
      }
      // The column takes JSON only: storing it would fail this page on every pull. JSON that is
      // no object is stored; the console shows its counts as "-".
      svcLog("collectNetStat({{s}}): entry {{name}} skipped: stats is no JSON", "s", addr, "name", name);
      continue;
    }
    batch.Add({name, TextOf(e, "title"), IntOf(e, "owner"), addr, stats, IntOf(e, "uptime"), IntOf(e, "lastrpt"),
               IntOf(e, "updated")});
  }
  batch.Flush();
  tx->Commit();
  return pageCursor(page);
}

void pullNetStat(sqlino::DB& db, const scheduler& s, std::stop_token st, int max_pages) {
  const std::string addr = s.Addr();
  NetCursor cur;
  if (forceRefresh.load()) {
    guardo::Log("collectNetStat: 收到强制刷新信号");
  } else {
    auto rows = db.Query("SELECT updated, name FROM netstat WHERE sched=? ORDER BY updated DESC, name DESC LIMIT 1",
                         {addr});
    if (rows.Next()) rows.Scan(cur.updated, cur.name);
  }
  forceRefresh.store(false);
  const auto token = bToken();
  for (int pages = 1;; ++pages) {
    base::http::Values q;
    q.Set("t", *token);
    q.Set("updated", std::to_string(cur.updated));
    q.Set("name", cur.name);
    Json page;
    guardo::Assert(b2sGet({}, addr, "/api/hub/netstat", q, page));
    if (page.is_null()) page = Json::array();
    const NetCursor next = storeNetPage(db, addr, page);
    if (page.size() < kNetPageFull) break;
    // A full page that leaves the cursor where it was would be asked for again and again; the
    // pass waits for every service, so one such service would hold up all of them.
    if (std::tie(next.updated, next.name) <= std::tie(cur.updated, cur.name)) {
      svcLog("collectNetStat({{s}}): cursor did not advance past {{updated}}/{{name}}; pull ends for this pass", "s",
             addr, "updated", cur.updated, "name", cur.name);
      break;
    }
    if (pages >= max_pages) {
      svcLog("collectNetStat({{s}}): {{n}} pages; pull ends for this pass", "s", addr, "n", pages);
      break;
    }
    if (st.stop_requested()) break;
    cur = next;
  }
}

void collectPass(sqlino::DB& db, std::stop_token st) {
  debugLog("collectNetStat() triggered");
  const auto list = schedulerList();
  base::Group tasks;
  for (const scheduler& s : *list) {
    const std::string addr = s.Addr();
    base::Error refused = tasks.Go([&db, s, addr, st] {
      debugLog("collectNetStat({{s}}) started", "s", addr);
      guardo::Catch([&] { pullNetStat(db, s, st); },
                    [&](base::Error e) {
                      debugLog("collectNetStat({{s}}) done (err={{e}})", "s", addr, "e", e);  // "<nil>" without a failure
                      return e;
                    });
    });
    // A service whose task the system refuses waits for the next pass; the others go on.
    if (refused) guardo::Log("collectNetStat(%s): %v; this service waits for the next pass", addr, refused);
  }
  tasks.Wait();  // the pass ends with its slowest service
}

void collectNetStat(std::shared_ptr<sqlino::DB> db, Sleeper sleep, CollectPass pass) {
  // The task's trap takes a failure outside the per-service tasks: it ends that pass only.
  startTask({.name = std::string(kCollectorTask),
             .first_pause = kCollectPeriod,
             .interval = kCollectPeriod,
             .pass = [db = std::move(db), pass = std::move(pass)](std::stop_token st) { pass(*db, st); }},
            std::move(sleep));
}

void stopNetStat() { stopTask(kCollectorTask); }

}  // namespace korvane
