/*
 * Collects each active scheduler service's daily network summary into data_daily, one row per
 * service and day. For each service in the current snapshot, a pass starts from that service's
 * latest stored day, or 0001-01-01 if it has none. It asks the service for that day with the
 * current hub token and stores the counts under the date the service answers. It then asks for the
 * day after that answer, and stops at today, at an answer that does not advance, or after max_asks
 * asks. Anything raised leaves the whole loop inside guardo::Catch, so the remaining services wait
 * for the next pass.
 */
#include "korvane/tasks/summary.h"

#include <time.h>

#include <charconv>
#include <optional>

#include "base/format.h"
#include "guardo/guardo.h"
#include "korvane/handles.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/members.h"
#include "korvane/peers/schedulers.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

}  // namespace

std::string dayText(sys_days d) {
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

bool parseDay(std::string_view t, sys_days& out) {
  // Length and dash positions are checked first, so each from_chars call below reads a fixed
  // field.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  unsigned y = 0, m = 0, d = 0;  // unsigned: from_chars would take a sign for an int
  auto num = [&](size_t at, size_t n, auto& v) {
    auto r = std::from_chars(t.data() + at, t.data() + at + n, v);
    // The field must be fully consumed, so "2026-1a-01" is rejected even though "1" parses.
    return r.ec == std::errc() && r.ptr == t.data() + at + n;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
  const year_month_day ymd{year(int(y)), month(m), day(d)};
  // Rejects calendar-impossible days such as 2026-02-30, which otherwise would normalise into
  // March.
  if (!ymd.ok()) return false;
  out = sys_days(ymd);
  return true;
}

sys_days localToday() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return sys_days(year_month_day{year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)), day(unsigned(tm.tm_mday))});
}

void summaryPass(sqlino::DB& db, sys_days today, std::stop_token st, int max_asks) {
  guardo::Catch([&] {
    const auto list = schedulerList();
    for (const scheduler& s : *list) {
      if (st.stop_requested()) return;
      std::string last;
      // The walk starts by asking again for the latest stored day, so its counts are refreshed by
      // the upsert.
      db.QueryRow("SELECT IFNULL(DATE_FORMAT(MAX(sum_date), '%Y-%m-%d'), '0001-01-01') FROM data_daily WHERE ident=?",
                  {s.Ident})
          .Scan(last);
      sys_days ask{};
      guardo::Assert(parseDay(last, ask), "data_daily: unreadable date '%s'", last);
      std::optional<sys_days> previous;
      for (int asks = 1;; ++asks) {
        base::http::Values q;
        q.Set("t", *bToken());
        q.Set("date", dayText(ask));
        Json a;
        guardo::Assert(b2sGet({}, s.Addr(), "/api/hub/network/summary/daily", q, a));
        guardo::Assert(a.is_object(), "daily summary of %s is not an object", s.Ident);
        const auto date = a.find("date");
        guardo::Assert(date != a.end() && date->is_string(), "daily summary of %s: no date", s.Ident);
        const std::string answered = date->get<std::string>();
        // The answer is stored as the database reads its date; only the walk needs the strict form.
        db.Exec(
            "INSERT INTO data_daily (ident, sum_date, net_cnt, act_cnt, con_cnt) VALUES (?,?,?,?,?) "
            "ON DUPLICATE KEY UPDATE net_cnt=VALUES(net_cnt), act_cnt=VALUES(act_cnt), con_cnt=VALUES(con_cnt)",
            {s.Ident, answered, IntOf(a, "net_cnt"), IntOf(a, "act_cnt"), IntOf(a, "con_cnt")});
        sys_days got{};
        guardo::Assert(parseDay(answered, got), "daily summary of %s: date '%s' is not year-month-day", s.Ident,
                       answered);
        // Steps from the answered day, not the asked one: asked 2026-01-01, answered 2026-01-05,
        // next ask 2026-01-06.
        ask = got + days(1);
        // Today itself is never asked: with today 2026-01-07, an answer of 2026-01-06 gives ask
        // 2026-01-07 and the walk ends.
        if (ask >= today) break;
        // A service whose dates do not move on would be asked until today without end; the
        // next pass goes on from the last stored day.
        if (previous && got <= *previous) {
          svcLog("daily summary of {{s}}: answered {{date}} again or earlier; walk ends for this pass", "s", s.Ident,
                 "date", answered);
          break;
        }
        if (asks >= max_asks) {
          svcLog("daily summary of {{s}}: {{n}} asks; walk ends for this pass at {{date}}", "s", s.Ident, "n", asks,
                 "date", answered);
          break;
        }
        if (st.stop_requested()) return;
        // Set only after the checks, so the first answer of a walk is never compared against
        // anything.
        previous = got;
      }
    }
  });
}

void startSummary(std::shared_ptr<sqlino::DB> db, Sleeper sleep) {
  // localToday is read at each pass, so a long-running task moves its end day on with the local
  // calendar.
  startTask({.name = std::string(kSummaryTask),
             .first_pause = {},
             .interval = kSummaryPeriod,
             .pass = [db = std::move(db)](std::stop_token st) { summaryPass(*db, localToday(), st); }},
            std::move(sleep));
}

void stopSummary() { stopTask(kSummaryTask); }

}  // namespace korvane
