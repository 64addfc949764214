// The console's network list and detail on an in-process hub, with a fake CCS and a fake
// scheduling service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "base/testing/stack.h"
#include "basilo/lang.h"
#include "basilo/role.h"
#include "korvane/api/console_testing.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/peers/schedulers.h"
#include "korvane/start.h"
#include "korvane/tasks/netstat.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/ccs.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::Hub;
using korvane::testing::Json;
using korvane::testing::kAdmin;

// Sets the process's zone for one test (each test runs in a process of its own).
void UseZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// The table pins the formatting rules. Under a minute shows seconds only, and under an hour shows
// minutes only (125 gives "2m"). Under a day shows hours and minutes, and from 86400 on days,
// hours and minutes. A zero or negative uptime gives "-", and so does an elapsed time of 180 or
// more. An elapsed time of 179.9 or a negative one still leaves the uptime shown.
TEST(UptimeText, Table) {
  struct Case {
    int64_t uptime;
    double elapsed;
    const char* want;
  } cases[] = {
      {45, 0, "45s"},          {125, 0, "2m"},         {3600, 0, "1h 0m"},       {3700, 10, "1h 1m"},
      {86399, 0, "23h 59m"},   {86400, 0, "1d 0h 0m"}, {90061, 0, "1d 1h 1m"},   {1, 179.9, "1s"},
      {3600, -30, "1h 0m"},    {0, 0, "-"},            {-5, 0, "-"},             {3600, 180, "-"},
      {3600, 1e9, "-"},
  };
  // The streamed uptime and elapsed values name the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(korvane::uptimeText(c.uptime, c.elapsed), c.want) << c.uptime << " " << c.elapsed;
}

// aliveSince(n, now) gives the same local clock time n-1 calendar days before now, so one day
// means now itself.
TEST(AliveSince, CalendarDaysInLocalTime) {
  UseZone("Europe/Berlin");
  // 2026-03-29 12:00 CEST, the day summer time began: one calendar day back is 23 hours.
  const int64_t noon = 1774778400;
  // Across the switch to summer time the previous day's noon is 23 hours back, and six days back
  // is one hour short of 6 * 86400.
  EXPECT_EQ(korvane::aliveSince(2, noon), noon - 23 * 3600);
  EXPECT_EQ(korvane::aliveSince(7, noon), noon - 6 * 86400 + 3600);
  EXPECT_EQ(korvane::aliveSince(1, noon), noon);
  // Shanghai keeps no summer time, so 29 calendar days are exactly 29 * 86400 seconds.
  UseZone("Asia/Shanghai");
  EXPECT_EQ(korvane::aliveSince(30, noon), noon - 29 * 86400);
}

// One netstat row as Insert writes it; the other columns get fixed values there.
struct Net {
  std::string name, title;
  uint64_t owner = 0;
  std::optional<std::string> stats;  // the column's JSON text; none: NULL
  int64_t lastrpt = 0;
};

// Builds the stats column text with fixed disable, short_off_cnt and long_off_cnt values of 1, 2
// and 3. It also adds an "extra" member, which the expected rows below leave out.
std::string Stats(const std::string& version, int64_t uptime, int64_t online, int64_t offline = 0) {
  return Json{{"version", version}, {"uptime", uptime}, {"online", online}, {"offline", offline},
              {"disable", 1},       {"short_off_cnt", 2}, {"long_off_cnt", 3}, {"extra", "ignored"}}
      .dump();
}

// Each test gets a hub whose CCS address is the fake, an administrator Ada and an account Ann
// without a role. Firmware version lookups answer "M-2.0" until a test replaces that answer.
class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    // The derived fixture checks IsSkipped right after this setup.
    KORVANE_NEEDS_TEST_DB();
    // The lastrpt texts expected below are local times in this zone.
    UseZone("Asia/Shanghai");
    hub_ = std::make_unique<Hub>("ccs: {ident: hub-at-ccs, url1: '" + ccs_.Url() + "'}",
                                 korvane::testing::Parts{.users = true, .texts = true});
    // Lowered here so a test can see a request raise the flag.
    korvane::forceRefresh = false;
    hub_->Serve({korvane::registerUiNetwork});
    adm_ = Create("adm@example.com", "Ada", kAdmin);
    ann_ = Create("ann@example.com", "Ann", 0);
    ccs_.SetAnswer("/api/fwver", 200, R"({"code":200,"data":"M-2.0"})", "application/json");
  }
  void TearDown() override { korvane::stopSchedulerTasks(); }

  // A role of 0 adds no role property, so the account has none.
  static uint64_t Create(const std::string& login, const std::string& name, uint64_t role) {
    usermgr::Props p{"login", login, "name", name, "passwd", "Secret12"};
    if (role) p.insert(p.end(), {"role", role});
    return korvane::testing::CreateAccount(p);
  }
  // Issues a fresh token for Ada with the administrator role; .first is the token text.
  std::string AdminToken() { return usermgr::IssueToken(adm_, kAdmin).first; }

  void Insert(const std::vector<Net>& nets) {
    for (const Net& n : nets) {
      sqlino::Args a{sqlino::Arg(n.name), sqlino::Arg(n.title), sqlino::Arg(n.owner)};
      a.push_back(n.stats ? sqlino::Arg(*n.stats) : sqlino::Arg(nullptr));
      a.push_back(sqlino::Arg(n.lastrpt));
      sqlino::Exec(hub_->DB(),
                   "INSERT INTO netstat (name, title, owner, sched, stats, uptime, lastrpt, updated) "
                   "VALUES (?, ?, ?, 'http://x:1', ?, 0, ?, 0)",
                   a);
    }
  }

  // An empty token means a fresh administrator token. The query is appended as given, so it must
  // start with "&".
  korvane::testing::Response List(const std::string& query, const std::string& token = "") {
    return hub_->Get("/api/ui/network?t=" + (token.empty() ? AdminToken() : token) + query);
  }
  // The netids of a listing, in order.
  std::vector<std::string> Ids(const korvane::testing::Response& r) {
    std::vector<std::string> out;
    for (const Json& row : r.data()["list"]) out.push_back(row["netid"].get<std::string>());
    return out;
  }

  fakes::FakeCCS ccs_;
  std::unique_ptr<Hub> hub_;
  uint64_t adm_ = 0, ann_ = 0;
};

// With no rows the reply still carries all 11 column headers, and title, version and owner are not
// sortable. No version lookup reaches the CCS.
TEST_F(Network, AnEmptyTableListsNothingButTheColumns) {
  auto r = List("");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), Json::parse(R"({"list": [], "header": [
      {"key": "netid", "label": "项目ID", "sort": true},
      {"key": "title", "label": "项目名", "sort": false},
      {"key": "version", "label": "主节点版本号", "sort": false},
      {"key": "online", "label": "正常", "sort": true},
      {"key": "offline", "label": "离线", "sort": true},
      {"key": "disable", "label": "未入网", "sort": true},
      {"key": "short_off_cnt", "label": "短离线次数", "sort": true},
      {"key": "long_off_cnt", "label": "长离线次数", "sort": true},
      {"key": "uptime", "label": "稳定运行时长", "sort": true},
      {"key": "owner", "label": "负责人", "sort": false},
      {"key": "lastrpt", "label": "最后上报时间", "sort": true}], "total": 0})"));
  EXPECT_EQ(ccs_.Count(), 0u);
}

// Order of checks: a bad token gives 401, and a valid token without the administrator role gives
// 403.
TEST_F(Network, GuardsAndRefusedParameters) {
  EXPECT_EQ(List("", "bogus").code(), 401);
  EXPECT_EQ(List("", usermgr::IssueToken(ann_, 0).first).code(), 403);
  // Refused values: an alive outside 0, 2, 7 and 30, a non-number, a sort on the unsortable title
  // even when sort.keys names it, page 0 and a limit over 1000.
  for (const char* q : {"&alive=3", "&alive=x", "&sort=title", "&sort=title&sort.keys=title", "&page=0", "&limit=1001"}) {
    auto r = List(q);
    EXPECT_EQ(r.code(), 400) << q;
  }
  auto r = List("&alive=3");
  // The refusal text lists the allowed alive values.
  EXPECT_NE(r.body.find("只能是0、2、7或30"), std::string::npos) << r.body;
}

// Versions "-" and "" show "-" without a lookup, "1.2.0" maps through the CCS, and an owner id
// with no account shows "-". A lastrpt of 0 shows "-" for both the report time and the uptime.
TEST_F(Network, RowsCarryOwnerVersionUptimeAndReportTime) {
  const int64_t now = std::time(nullptr);
  Insert({
      {"B:1", "north", adm_, Stats("1.2.0", 3700, 4, 1), 1700000000},  // an old report: no uptime
      {"B:2", "south", ann_, Stats("1.2.0", 90061, 5), now - 10},
      {"B:3", "east", 987654, Stats("-", 45, 6), now},
      {"B:4", "west", adm_, Stats("", 45, 7), 0},
  });
  auto r = List("");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["total"], 4);
  const Json& list = r.data()["list"];
  ASSERT_EQ(list.size(), 4u);
  // Keys in ascending order.
  EXPECT_EQ(list[0], Json::parse(R"({"disable": 1, "lastrpt": "2023-11-15 06:13:20", "long_off_cnt": 3,
      "netid": "B:1", "offline": 1, "online": 4, "owner": "Ada", "short_off_cnt": 2, "title": "north",
      "uptime": "-", "version": "M-2.0"})"));
  EXPECT_EQ(list[1]["uptime"], "1d 1h 1m");
  EXPECT_EQ(list[1]["owner"], "Ann");
  EXPECT_EQ(list[1]["version"], "M-2.0");
  EXPECT_EQ(list[2]["version"], "-");
  EXPECT_EQ(list[2]["uptime"], "45s");
  EXPECT_EQ(list[2]["owner"], "-") << "no account has that id";
  EXPECT_EQ(list[3]["version"], "-");
  EXPECT_EQ(list[3]["lastrpt"], "-");
  EXPECT_EQ(list[3]["uptime"], "-");
  // One lookup for the version two rows share; none for "-" and "".
  ASSERT_EQ(ccs_.Count(), 1u);
  // The CCS is asked with the service version as vers.
  EXPECT_EQ(ccs_.Calls()[0].raw_query, "vers=1.2.0");

  // A version the CCS has no master version for shows the empty text.
  ccs_.SetAnswer("/api/fwver", 200, R"({"code":404,"mesg":"no such version"})", "application/json");
  // The changed answer shows on the next listing, so versions are looked up again per listing. A
  // CCS envelope with code 404 gives the empty text, not "-".
  r = List("&sort=netid&limit=1");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["list"][0]["version"], "");

  // Owner names are kept for an hour: a rename shows later.
  ASSERT_EQ(usermgr::SetUser(0, {"id", adm_, "name", "Adele"}).second, nullptr);
  // The rename is ignored within the hour, unlike the version above.
  EXPECT_EQ(List("&limit=1").data()["list"][0]["owner"], "Ada");
}

// NULL stats, a non-object and an object with one member of the wrong type each spoil the whole
// stats. B:3's valid version and uptime are dropped too, while the owner still resolves.
TEST_F(Network, ABrokenRowOrAFailedVersionLookupDoesNotFailTheList) {
  const int64_t now = std::time(nullptr);
  Insert({
      {"B:1", "null stats", adm_, std::nullopt, now},
      {"B:2", "no object", adm_, "[1, 2]", now},
      {"B:3", "wrong type", adm_, R"({"version": "1.0", "uptime": 60, "online": "many"})", now},
      {"B:4", "good", adm_, Stats("1.0", 60, 8), now},
  });
  auto r = List("");
  ASSERT_EQ(r.code(), 200) << r.body;
  const Json& list = r.data()["list"];
  ASSERT_EQ(list.size(), 4u);
  // The first three rows fall back to "-" texts and a zero count.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["version"], "-") << i;
    EXPECT_EQ(list[i]["uptime"], "-") << i;
    EXPECT_EQ(list[i]["online"], 0) << i;
    EXPECT_EQ(list[i]["owner"], "Ada") << i;
  }
  EXPECT_EQ(list[3]["online"], 8);
  EXPECT_EQ(list[3]["uptime"], "1m");
  EXPECT_EQ(list[3]["version"], "M-2.0");

  // A failed CCS call gives "-", unlike the 404 envelope's "", and the counts stay.
  ccs_.SetAnswer("/api/fwver", 500, "down");
  r = List("");
  ASSERT_EQ(r.code(), 200) << r.body;
  // The version falls back to "-" while the counts stay shown.
  EXPECT_EQ(r.data()["list"][3]["version"], "-");
  EXPECT_EQ(r.data()["list"][3]["online"], 8);
}

// uptime and long_off_cnt also sort as text: "100" < "20" < "3" gives B:a, B:b, B:c. lastrpt is
// compared as a number: 20 < 300 < 1000 gives B:c, B:a, B:b. Without sort the rows come by netid
// ascending.
TEST_F(Network, SortingByEachKey) {
  // Counts sort as the texts the JSON column holds: "10" < "2" < "9".
  Insert({
      {"B:a", "", adm_, Json{{"online", 9}, {"offline", 1}, {"disable", 3}, {"uptime", 100}, {"short_off_cnt", 1}, {"long_off_cnt", 30}}.dump(), 300},
      {"B:b", "", adm_, Json{{"online", 10}, {"offline", 3}, {"disable", 2}, {"uptime", 20}, {"short_off_cnt", 2}, {"long_off_cnt", 200}}.dump(), 1000},
      {"B:c", "", adm_, Json{{"online", 2}, {"offline", 2}, {"disable", 1}, {"uptime", 3}, {"short_off_cnt", 3}, {"long_off_cnt", 1}}.dump(), 20},
  });
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V want;
  } cases[] = {
      {"", V{"B:a", "B:b", "B:c"}},
      {"&sort=netid&desc=true", V{"B:c", "B:b", "B:a"}},
      {"&sort=online", V{"B:b", "B:c", "B:a"}},
      {"&sort=online&desc=true", V{"B:a", "B:c", "B:b"}},
      {"&sort=offline", V{"B:a", "B:c", "B:b"}},
      {"&sort=disable", V{"B:c", "B:b", "B:a"}},
      {"&sort=uptime", V{"B:a", "B:b", "B:c"}},
      {"&sort=short_off_cnt&desc=1", V{"B:c", "B:b", "B:a"}},
      {"&sort=long_off_cnt", V{"B:c", "B:b", "B:a"}},
      {"&sort=lastrpt", V{"B:c", "B:a", "B:b"}},
      {"&sort=lastrpt&desc=true", V{"B:b", "B:a", "B:c"}},
      {"&sort=online&limit=2&page=2", V{"B:a"}},
      {"&sort=online&sort.keys=netid", V{"B:b", "B:c", "B:a"}},
      {"&sort.keys=bogus", V{"B:a", "B:b", "B:c"}},
  };
  // Page 2 of limit 2 holds only the third row. sort.keys neither changes the order given by sort
  // nor fails when it names an unknown key. total stays 3 for every case.
  for (const Case& c : cases) {
    auto r = List(c.query);
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.body;
    EXPECT_EQ(Ids(r), c.want) << c.query;
    EXPECT_EQ(r.data()["total"], 3) << c.query;
  }
}

// The title filter matches case-insensitively on the title or the netid ("B:2" finds B:200).
// alive=n keeps rows reported since aliveSince(n, now), so a lastrpt of 0 never passes, while
// alive=0 filters nothing.
TEST_F(Network, FiltersByTitleActivityAndOwner) {
  const int64_t now = std::time(nullptr);
  const std::string s = Stats("-", 0, 1);
  Insert({
      {"B:100", "Harbour", adm_, s, now - 3600},
      {"B:200", "hill", ann_, s, now - 3 * 86400},
      {"B:300", "50%_off", ann_, s, now - 10 * 86400},
      {"B:400", "quiet", adm_, s, 0},
  });
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V want;
  } cases[] = {
      {"&title=ar", V{"B:100"}},
      {"&title=HAR", V{"B:100"}},
      {"&title=B:2", V{"B:200"}},
      {"&title=%25", V{"B:100", "B:200", "B:300", "B:400"}},  // the title's own "%" is a wildcard
      {"&title=", V{"B:100", "B:200", "B:300", "B:400"}},
      {"&alive=0", V{"B:100", "B:200", "B:300", "B:400"}},
      {"&alive=2", V{"B:100"}},
      {"&alive=7", V{"B:100", "B:200"}},
      {"&alive=30", V{"B:100", "B:200", "B:300"}},
      {"&alive=30&title=h", V{"B:100", "B:200"}},
  };
  for (const Case& c : cases) {
    auto r = List(c.query);
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.body;
    EXPECT_EQ(Ids(r), c.want) << c.query;
  }

  // A token that still carries the administrator bit after the account lost it: own rows only.
  const std::string ann = usermgr::IssueToken(ann_, kAdmin).first;
  // Rows are limited to those Ann owns, and total counts only those.
  auto r = List("", ann);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(Ids(r), (V{"B:200", "B:300"}));
  EXPECT_EQ(r.data()["total"], 2);
  // The owner limit and the alive filter combine.
  EXPECT_EQ(Ids(List("&alive=7", ann)), V{"B:200"});
}

// With the table gone the listing answers 500, and the message carries the database's error text.
TEST_F(Network, ADatabaseFailureAnswersWithItsText) {
  sqlino::Exec(hub_->DB(), "DROP TABLE netstat");
  auto r = List("");
  EXPECT_EQ(r.code(), 500) << r.body;
  EXPECT_NE(r.mesg().find("netstat' doesn't exist"), std::string::npos) << r.mesg();
  // A failed listing carries no data member at all.
  EXPECT_FALSE(r.json.contains("data")) << r.body;
}

// Records the trace attributes of each request and holds the hub token that detail requests send
// on to the scheduling service.
class NetworkDetail : public Network {
 protected:
  void SetUp() override {
    Network::SetUp();
    // When the base setup skipped the test, nothing more is set up.
    if (IsSkipped()) return;
    trace_ = std::make_unique<korvane::testing::TraceAttrs>();
    korvane::testing::HoldHubToken("hub-secret-token");
  }
  void TearDown() override {
    trace_.reset();
    Network::TearDown();
  }
  // Adds the scheduler row, then reloads the service list from the database; a non-null result is
  // a failure.
  void AddService(const std::string& ident, const std::string& host, int64_t port) {
    hub_->AddScheduler(ident, host, port);
    ASSERT_EQ(korvane::reloadSchedulers(hub_->DB()), nullptr);
  }
  // The "$network" attributes traced, once n requests were traced.
  std::vector<std::string> Traced(int n) {
    std::vector<std::string> out;
    for (const auto& attrs : trace_->All(n)) {
      if (auto it = attrs.find("$network"); it != attrs.end()) out.push_back(it->second);
    }
    return out;
  }

  std::unique_ptr<korvane::testing::TraceAttrs> trace_;
};

// Without any scheduling service, a detail request answers 424 while the plain listing still
// answers from the table.
TEST_F(NetworkDetail, WithoutASchedulingServiceOnlyTheListAnswers) {
  Insert({{"B:1", "one", adm_, Stats("-", 0, 1), 0}});
  auto r = List("&netid=1&refresh=true");
  EXPECT_EQ(r.code(), 424);
  EXPECT_EQ(r.mesg(), "没有找到B2S地址");
  EXPECT_TRUE(korvane::forceRefresh.load()) << "the flag is raised before the request fails";
  r = List("");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(Ids(r), std::vector<std::string>{"B:1"});
}

// The detail comes from the first service's node tree. Node types and states become texts, and
// online stays the service's own text ("1", "0", "-1"). Nodes without children have no children
// key, and the service's worktime appears only as work_time.
TEST_F(NetworkDetail, TheNodeTreeComesRelabelledFromTheFirstService) {
  fakes::FakeB2S::Options o;
  o.data = fakes::SampleB2SData(1001, 1, {1});
  fakes::FakeB2S b2s(o);
  AddService(b2s.Ident(), b2s.Host(), b2s.Port());

  // A bare number and the "B:"-prefixed netid both reach the service as net=B:1001.
  for (const char* netid : {"1001", "B:1001"}) {
    auto r = List(std::string("&netid=") + netid);
    ASSERT_EQ(r.code(), 200) << netid << ": " << r.body;
    const Json& d = r.data();
    EXPECT_EQ(d["netid"], "B:1001");
    EXPECT_EQ(d["title"], "项目1001");
    EXPECT_EQ(d["work_time"], "1h 0m");
    EXPECT_EQ(d["tree_cnt"], 1);
    EXPECT_EQ(d["waif_cnt"], 1);
    ASSERT_EQ(d["tree"].size(), 1u);
    const Json& master = d["tree"][0];
    EXPECT_EQ(master, Json::parse(R"({"node_no": 1, "serial": "SN1001-1", "parent": 0, "ip_type": "静态",
        "node_name": "节点SN1001-1", "node_type": "主节点", "online_txt": "运行中", "online": "1", "children": [
        {"node_no": 2, "serial": "SN1001-2", "parent": 1, "ip_type": "", "node_name": "节点SN1001-2",
         "node_type": "子节点", "online_txt": "已离线", "online": "0"},
        {"node_no": 3, "serial": "SN1001-3", "parent": 1, "ip_type": "", "node_name": "节点SN1001-3",
         "node_type": "子节点", "online_txt": "已激活", "online": "-1"}]})"));
    ASSERT_EQ(d["waif"].size(), 1u);
    EXPECT_EQ(d["waif"][0]["online_txt"], "已脱网");
    EXPECT_FALSE(d["waif"][0].contains("children"));
    EXPECT_EQ(r.body.find("worktime"), std::string::npos);
  }
  // Each of the two requests sends the held hub token as t.
  const auto calls = b2s.CallsTo("/api/hub/network");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.query.Get("net"), "B:1001");
    EXPECT_EQ(c.query.Get("t"), "hub-secret-token");
  }
  std::vector<std::string> traced = Traced(2);
  // Sorted so the check holds in whatever order the traces are returned.
  std::sort(traced.begin(), traced.end());
  EXPECT_EQ(traced, (std::vector<std::string>{"1001", "B:1001"})) << "the netid as given";
}

// A 200 envelope without data gives a record of empty texts, null tree and waif, and zero counts.
TEST_F(NetworkDetail, AnAnswerWithoutDataIsAnEmptyRecord) {
  fakes::FakeB2S b2s;
  AddService(b2s.Ident(), b2s.Host(), b2s.Port());
  b2s.SetRefusal(200, "", "/api/hub/network");  // an envelope of code 200 without "data"
  auto r = List("&netid=1001");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), Json::parse(R"({"netid": "", "title": "", "updated": "", "work_time": "", "tree": null,
      "waif": null, "tree_cnt": 0, "waif_cnt": 0})"));
}

// The service's own refusal keeps its status and text, an HTTP failure becomes 500 with the status
// text, and an unreachable service gives 500.
TEST_F(NetworkDetail, AFailedFetchAnswersWithoutTheHubToken) {
  fakes::FakeB2S b2s;
  uint16_t gone = 0;
  {
    fakes::FakeB2S closed;
    // The fake is destroyed when this block ends, so gone is the port of a fake that no longer
    // serves.
    gone = closed.Port();
  }
  AddService(b2s.Ident(), b2s.Host(), b2s.Port());

  auto r = List("&netid=9999");
  EXPECT_EQ(r.code(), 404) << "the service's own refusal: " << r.body;
  EXPECT_EQ(r.mesg(), "unknown network");

  b2s.SetFailure(502, "/api/hub/network");
  r = List("&netid=1001");
  EXPECT_EQ(r.code(), 500);
  EXPECT_NE(r.mesg().find("Bad Gateway"), std::string::npos) << r.mesg();

  // Clears the scheduler table so the unreachable service is the only one.
  sqlino::Exec(hub_->DB(), "DELETE FROM scheduler");
  AddService("gone", "http://127.0.0.1", gone);
  r = List("&netid=1001");
  EXPECT_EQ(r.code(), 500);
  EXPECT_FALSE(r.mesg().empty());
  // The request to the service carries the hub token as t, and the failure message must not repeat
  // it.
  EXPECT_EQ(r.body.find("hub-secret-token"), std::string::npos) << r.body;
}

// A node tree nested as deep as the reader takes it is relabelled on a request thread's stack.
// (Through HTTP the indented reply of such a tree would be hundreds of megabytes.)
TEST(NetworkNode, ATreeAsDeepAsTheReaderTakes) {
  // a node and its children list per level; the deepest node's props are the 9,999th container,
  // the tree's list in the reply the 10,000th.
  constexpr int kLevels = 4999;
  // Each level opens a node with props and a children list. The resize drops the deepest node's
  // trailing children opener. The loops then close one node and its list per remaining level, and
  // the final brace closes the root. With two levels: node 0, its list, node 1 with props, then
  // "}]" and "}".
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += R"({"node_no":)" + std::to_string(i) + R"(,"props":{"node_type":"2","online":"1"},"children":[)";
  text.resize(text.size() - std::string(R"(,"children":[)").size());
  for (int i = 1; i < kLevels; ++i) text += "}]";
  text += "}";
  Json tree;
  // Unmarshal returns an error only when it fails, so false means the tree was read.
  ASSERT_FALSE(base::json::Unmarshal(text, tree));
  // Labels come back as the tag in angle brackets, so the expected texts show which tag was asked.
  const basilo::Localizer ll([](std::string_view tag, auto) { return "<" + std::string(tag) + ">"; });
  Json out;
  // Runs on a 1 << 20 byte stack, like a request thread's.
  base::testing::OnStack(1 << 20, [&] { out = korvane::detail::networkNode(tree, ll); });
  int depth = 1;
  const Json* n = &out;
  // Follows the only child down, counting nodes; the deepest node has no children key.
  for (; n->contains("children"); n = &(*n)["children"][0], ++depth) {
    ASSERT_EQ((*n)["node_no"], depth - 1);
    ASSERT_EQ((*n)["children"].size(), 1u);
  }
  // Every level is kept, so the walk counts all 4999 nodes.
  EXPECT_EQ(depth, kLevels);
  EXPECT_EQ((*n)["node_type"], "<node_type:2>");
  EXPECT_EQ((*n)["online_txt"], "<node_stats:1>");
}

}  // namespace
