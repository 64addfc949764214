#include <chrono>
#include <map>
#include <string>

#include "basilo/lang.h"
#include "basilo/role.h"
#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/handles.h"
#include "korvane/tasks/summary.h"
#include "restiva/restiva.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;
using restiva::arg::Args;
using restiva::arg::Get;
using namespace std::chrono;

restiva::param::Verdict<std::string> checkDateParam(const std::string& v) {
  sys_days d{};
  if (parseDay(v, d)) return {};
  // The parameter's name is argument 1 of every refusal.
  return {std::nullopt, "日期'%[2]s'不符合格式'yyyy-mm-dd'", {base::Value(v)}};
}

// Label text to sum text, from a query of two columns.
std::map<std::string, std::string> sums(std::string_view sql, const sqlino::Args& args) {
  std::map<std::string, std::string> out;
  sqlino::Rows rows = sqlino::Query(*db, sql, args);
  while (rows.Next()) {
    std::string label, sum;
    rows.Scan(label, sum);
    out[label] = sum;
  }
  return out;
}

std::map<std::string, std::string> conMonData(const std::string& date) {
  return sums(
      "SELECT DAY(sum_date) AS day, IFNULL(SUM(con_cnt), 0) AS con_cnt FROM data_daily "
      "WHERE MONTH(sum_date) = MONTH(?) AND YEAR(sum_date) = YEAR(?) GROUP BY sum_date",
      {date, date});
}

std::map<std::string, std::string> conYearData(const std::string& date) {
  return sums(
      "SELECT MONTH(sum_date) AS month, IFNULL(SUM(con_cnt), 0) AS con_cnt FROM data_daily "
      "WHERE YEAR(sum_date) = YEAR(?) GROUP BY MONTH(sum_date)",
      {date});
}

// Moves a day by whole months, keeping the day of the month; a day past the end of the month it
// lands in runs on into the next one (31 January and one month: 2 or 3 March).
sys_days moveMonths(sys_days from, int n) {
  const year_month_day ymd(from);
  const year_month ym = year_month(ymd.year(), ymd.month()) + months(n);
  return sys_days(ym / day(1)) + days(unsigned(ymd.day()) - 1);
}

Json series(const std::string& type, sys_days base, int step) {
  Json x = Json::array(), y = Json::array();
  sys_days at{};
  std::map<std::string, std::string> got;
  unsigned n = 12;
  if (type == "mon") {
    at = moveMonths(base, 12 * step);
    got = conYearData(dayText(at));
  } else {
    at = moveMonths(base, step);
    const year_month_day ymd(at);
    n = unsigned(year_month_day_last(ymd.year(), month_day_last(ymd.month())).day());
    got = conMonData(dayText(at));
  }
  for (unsigned i = 1; i <= n; ++i) {
    const std::string label = std::to_string(i);
    const auto it = got.find(label);
    x.push_back(label);
    y.push_back(it == got.end() ? "0" : it->second);
  }
  // Keys in alphabetical order, as every object the console gets.
  return Json{{"date", dayText(at)}, {"x", std::move(x)}, {"y", std::move(y)}};
}

restiva::Result uiData(Args& a, base::http::ResponseWriter&, base::http::Request&) {
  Json out;
  base::Error err = guardo::Catch([&] {
    sys_days base = localToday();
    if (a.Has("date")) guardo::Assert(parseDay(Get<std::string>(a, "date"), base), "unreadable date");
    const std::string opt = Get<std::string>(a, "opt");
    const int step = opt == "pre" ? -1 : opt == "next" ? 1 : 0;
    out = series(Get<std::string>(a, "type"), base, step);
  });
  if (err) return err;  // code 500 with the failure's text
  return restiva::Reply(200)->WithData(std::move(out));
}

// The totals of one period.
struct comCnt {
  basilo::Localizer ll;
  int64_t net = 0, act = 0, con = 0;

  // The change fields compare with a change value; this hub hands each item its own total, as
  // no totals of the earlier periods are kept.
  Json lable(const std::string& tag, const std::string& period, int64_t value, int64_t change) const {
    if (period == "all") return Json{{"label", ll(tag)}, {"value", value}};
    const bool lower = change < 0;
    return Json{{"dlabel", ll("label:" + period + (lower ? "_lower" : "_highter"))},
                {"dvalue", lower ? -change : change},
                {"label", ll(tag)},
                {"status", lower ? 0 : 1},
                {"value", value}};
  }

  // Items in the order net_cnt, con_cnt, act_cnt; the tags are the message table's own spelling.
  Json integrate(const std::string& period) const {
    struct Tags {
      const char *net, *con, *act;
    };
    const Tags t = period == "day"   ? Tags{"label:day_nnet_cnt", "label:day_adev_cnt", "label:day_enet_cnt"}
                   : period == "mon" ? Tags{"label:mon_nnet_cnt", "label:mon_edev_cnt", "label:mon_enet_cnt"}
                                     : Tags{"label:all_net_cnt", "label:all_adev_cnt", "label:all_enet_cnt"};
    return Json::array({lable(t.net, period, net, net), lable(t.con, period, con, con), lable(t.act, period, act, act)});
  }
};

comCnt comSummary(const std::string& period, basilo::Localizer ll) {
  // Fixed texts chosen by the period: nothing from the request reaches the statement.
  const char* cond = period == "day"   ? "sum_date = DATE_SUB(CURDATE(), INTERVAL 1 DAY)"
                     : period == "mon" ? "MONTH(sum_date) = MONTH(CURDATE()) AND YEAR(sum_date) = YEAR(CURDATE())"
                                       : "1 = 1";
  comCnt c{std::move(ll)};
  sqlino::Row row(sqlino::Query(*db,
                                std::string("SELECT IFNULL(SUM(net_cnt), 0) AS net_cnt, IFNULL(SUM(act_cnt), 0) AS act_cnt, "
                                            "IFNULL(SUM(con_cnt), 0) AS con_cnt FROM data_daily WHERE ") +
                                    cond));
  row.Scan(c.net, c.act, c.con);
  return c;
}

restiva::Result uiDataSummary(Args&, base::http::ResponseWriter&, base::http::Request& r) {
  const basilo::Localizer ll = basilo::L10N(r);
  const comCnt all = comSummary("all", ll), day = comSummary("day", ll), mon = comSummary("mon", ll);
  return restiva::Reply(200)->WithData(
      Json{{"all", all.integrate("all")}, {"day", day.integrate("day")}, {"month", mon.integrate("mon")}});
}

}  // namespace

void registerUiData(base::http::ServeMux& mux) {
  using restiva::param::New;
  auto data =
      restiva::handler::GET(
          TokenParam(),
          New<std::string>("type")->WithDefault("day")->WithHelp("汇总方式")->WithCheckers(
              {restiva::param::ValueIsOneOf<std::string>({"day", "mon"})->WithHelp("day=按日;mon=按月")}),
          New<std::string>("date")->WithHelp("当前页面上的日期")->WithCheckers(
              {restiva::param::NewChecker<std::string>(checkDateParam, "格式为yyyy-mm-dd")}),
          New<std::string>("opt")->WithHelp("操作")->WithCheckers(
              {restiva::param::ValueIsOneOf<std::string>({"pre", "next"})->WithHelp("pre=上一组; next=下一组")}))
          ->WithHelp("获取组网动态数据数据")
          ->WithActions(usermgr::ValidateToken, usermgr::RoleIs({basilo::RoleAdmin}), uiData);
  Serve(mux, "/api/ui/data", data);

  auto summary = restiva::handler::GET(TokenParam())
                     ->WithHelp("获取组网汇总数据")
                     ->WithActions(usermgr::ValidateToken, usermgr::RoleIs({basilo::RoleAdmin}), uiDataSummary);
  Serve(mux, "/api/ui/data/summary", summary);
}

}  // namespace korvane
