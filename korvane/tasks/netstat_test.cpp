#include "korvane/tasks/netstat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/thread.h"
#include "basilo/basilo.h"
#include "guardo/guardo.h"
#include "korvane/testing.h"
#include "tests/fakes/b2s.h"

namespace {

using Json = nlohmann::ordered_json;

fakes::B2SNetwork Net(int i, int64_t updated) {
  fakes::B2SNetwork n;
  n.name = "B:" + std::to_string(100000 + i);
  n.title = "net " + std::to_string(i);
  n.owner = i % 7;
  n.stats = Json{{"online", i % 5}};
  n.uptime = i * 10;
  n.lastrpt = 1700000000 + i;
  n.updated = updated;
  return n;
}

// A JSON text of n values: a list of n - 1 numbers.
// An object of n distinct 16-character keys.
std::string ManyKeys(size_t n) {
  std::string s = "{";
  s.reserve(21 * n + 1);
  char member[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%015zu\":0", i ? "," : "", i);
    s += member;
  }
  return s + "}";
}

std::string ManyValues(size_t n) {
  std::string s = "[";
  s.reserve(2 * n + 1);
  for (size_t i = 1; i < n; ++i) s += i == 1 ? "0" : ",0";
  return s + "]";
}

// A hub, one fake service registered as the only active scheduler, and the hub token in place.
struct Collector {
  korvane::testing::Hub hub;
  fakes::FakeB2S b2s;
  explicit Collector(const std::string& yaml = "") : hub(yaml) {
    hub.AddScheduler(b2s.Ident(), b2s.Host(), b2s.Port());
    EXPECT_FALSE(korvane::reloadSchedulers(hub.DB()));
    korvane::testing::HoldHubToken("hub-token");
    korvane::forceRefresh = false;
  }
  void SetNetworks(std::vector<fakes::B2SNetwork> nets) {
    auto d = b2s.Data();
    d.networks = std::move(nets);
    b2s.SetData(std::move(d));
  }
  int64_t Rows() {
    int64_t n = 0;
    hub.DB().QueryRow("SELECT COUNT(*) FROM netstat").Scan(n);
    return n;
  }
  std::vector<std::pair<std::string, std::string>> Cursors() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : b2s.CallsTo("/api/hub/netstat")) out.emplace_back(c.query.Get("updated"), c.query.Get("name"));
    return out;
  }
};

TEST(PageCursor, NewestEntryAndTieRuns) {
  auto page = [](std::vector<std::pair<int64_t, std::string>> es) {
    Json p = Json::array();
    for (auto& [u, n] : es) p.push_back(Json{{"name", n}, {"updated", u}});
    return p;
  };
  // Equal greatest values in a short page: the first of them in page order.
  EXPECT_EQ(korvane::pageCursor(page({{5, "c"}, {9, "b"}, {9, "a"}, {7, "z"}})), (korvane::NetCursor{9, "b"}));
  EXPECT_EQ(korvane::pageCursor(Json::array()), (korvane::NetCursor{}));
  EXPECT_EQ(korvane::pageCursor(page({{0, "a"}})), (korvane::NetCursor{}));
  // "updated" is signed 64-bit: the largest such value is taken, one above it is refused rather
  // than wrapped into the past.
  EXPECT_EQ(korvane::pageCursor(page({{INT64_MAX, "a"}})), (korvane::NetCursor{INT64_MAX, "a"}));
  EXPECT_THROW(korvane::pageCursor(Json::array({Json{{"name", "a"}, {"updated", uint64_t(INT64_MAX) + 1}}})),
               guardo::Panic);

  // A full page of one value: the first name would ask again for nearly the same page, so the
  // cursor moves past the whole page.
  std::vector<std::pair<int64_t, std::string>> tie;
  for (int i = 0; i < 1000; ++i) tie.emplace_back(42, "n" + std::to_string(1000 + i));
  EXPECT_EQ(korvane::pageCursor(page(tie)), (korvane::NetCursor{42, "n1999"}));
  // A full page with one other value keeps the first-of-the-greatest rule.
  tie.back().first = 43;
  EXPECT_EQ(korvane::pageCursor(page(tie)), (korvane::NetCursor{43, "n1999"}));
  tie.back().first = 41;
  EXPECT_EQ(korvane::pageCursor(page(tie)), (korvane::NetCursor{42, "n1000"}));
}

// Two pages (1000 + 5), then an incremental pass with a delete and an update, then a forced
// refresh from the empty cursor.
TEST(CollectNetStat, PagesDeletesAndForcedRefresh) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  std::vector<fakes::B2SNetwork> nets;
  for (int i = 0; i < 1005; ++i) nets.push_back(Net(i, 1000 + i));
  c.SetNetworks(nets);

  korvane::collectPass(c.hub.DB());
  EXPECT_EQ(c.Rows(), 1005);
  EXPECT_EQ(c.Cursors(), (std::vector<std::pair<std::string, std::string>>{{"0", ""}, {"1999", "B:100999"}}));
  for (const auto& call : c.b2s.CallsTo("/api/hub/netstat")) EXPECT_EQ(call.query.Get("t"), "hub-token");

  // Every column of a row comes from its own entry, sched is the service's address.
  auto rows = c.hub.DB().Query(
      "SELECT title, owner, sched, stats, uptime, lastrpt, updated FROM netstat WHERE name='B:100003'");
  ASSERT_TRUE(rows.Next());
  std::string title, sched, stats;
  int64_t owner = 0, uptime = 0, lastrpt = 0, updated = 0;
  rows.Scan(title, owner, sched, stats, uptime, lastrpt, updated);
  EXPECT_EQ(title, "net 3");
  EXPECT_EQ(owner, 3);
  EXPECT_EQ(sched, c.b2s.Addr());
  EXPECT_EQ(Json::parse(stats), (Json{{"online", 3}}));
  EXPECT_EQ(uptime, 30);
  EXPECT_EQ(lastrpt, 1700000003);
  EXPECT_EQ(updated, 1003);

  // A delete of a stored name, one of a name never stored, and an update.
  nets[10].deleted = 1;
  nets[10].updated = 5000;
  nets[11].title = "renamed";
  nets[11].updated = 5001;
  nets.push_back(Net(9999, 5002));
  nets.back().deleted = 1;
  c.SetNetworks(nets);
  c.b2s.Clear();
  korvane::collectPass(c.hub.DB());
  EXPECT_EQ(c.Cursors(), (std::vector<std::pair<std::string, std::string>>{{"2004", "B:101004"}}));
  EXPECT_EQ(c.Rows(), 1004);
  std::string renamed;
  c.hub.DB().QueryRow("SELECT title FROM netstat WHERE name='B:100011'").Scan(renamed);
  EXPECT_EQ(renamed, "renamed");

  korvane::forceRefresh = true;
  c.b2s.Clear();
  korvane::collectPass(c.hub.DB());
  ASSERT_FALSE(c.Cursors().empty());
  EXPECT_EQ(c.Cursors().front(), (std::pair<std::string, std::string>{"0", ""}));
  EXPECT_FALSE(korvane::forceRefresh.load());
}

// 2,500 entries of one "updated" value are collected whole in three pages. With the cursor at
// the first name of the greatest value, each page would move on by a single entry.
TEST(CollectNetStat, TieRunIsCollectedWhole) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  std::vector<fakes::B2SNetwork> nets;
  for (int i = 0; i < 2500; ++i) nets.push_back(Net(i, 777));
  c.SetNetworks(nets);
  korvane::collectPass(c.hub.DB());
  EXPECT_EQ(c.Rows(), 2500);
  EXPECT_EQ(c.Cursors(), (std::vector<std::pair<std::string, std::string>>{
                             {"0", ""}, {"777", "B:100999"}, {"777", "B:101999"}}));
}

// A page of exactly 1000 is followed by another ask; one of 999 is not. An entry whose stats is
// broken JSON is skipped, the rest of its page is stored, and the cursor moves past it.
TEST(CollectNetStat, PageBoundAndBadStats) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  for (int total : {999, 1000}) {
    std::vector<fakes::B2SNetwork> nets;
    for (int i = 0; i < total; ++i) nets.push_back(Net(i, 1 + i));
    nets[5].stats = "{\"online\": 1";
    c.SetNetworks(nets);
    c.hub.DB().Exec("DELETE FROM netstat");
    c.b2s.Clear();
    korvane::collectPass(c.hub.DB());
    EXPECT_EQ(c.Cursors().size(), total == 1000 ? 2u : 1u) << total;
    EXPECT_EQ(c.Rows(), total - 1) << total;
  }
}

// The stats column takes any JSON and stores it as sent; only text that is no JSON is skipped,
// with a record naming the entry.
TEST(CollectNetStat, StatsThatAreJsonAreStoredAsSent) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  struct Case {
    std::string stats;
    bool stored;
  } cases[] = {
      {"{\"online\":1}", true}, {"[]", true},        {"null", true},  {"\"x\"", true}, {"7", true},
      {"{\"online\": 1", false}, {"", false},        {"nul", false}, {"{'a':1}", false},
      // Past the peers' value budget, or their byte budget well under it: skipped before it is
      // all decoded.
      {ManyValues(basilo::kPeerAnswerValues), true}, {ManyValues(basilo::kPeerAnswerValues + 1), false},
      {ManyKeys(1'000'000), false},
  };
  std::vector<fakes::B2SNetwork> nets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    nets.push_back(Net(static_cast<int>(i), 10));
    nets.back().stats = cases[i].stats;
  }
  c.SetNetworks(nets);
  korvane::collectPass(c.hub.DB());
  const std::string log = korvane::testing::ReadFile(c.hub.Dir() + "/log");
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto rows = c.hub.DB().Query("SELECT stats FROM netstat WHERE name=?", {nets[i].name});
    std::string stats;
    EXPECT_EQ(rows.Next(), cases[i].stored) << cases[i].stats.substr(0, 40);
    if (cases[i].stored) {
      rows.Scan(stats);
      EXPECT_TRUE(stats == cases[i].stats) << cases[i].stats.substr(0, 40);
    }
    const std::string why = cases[i].stats.starts_with("{\"k0") ? "stats too large to decode (more than 67108864 bytes decoded)"
                            : cases[i].stats.size() > 1000   ? "stats holds more than 2000000 values"
                                                             : "stats is no JSON";
    const std::string skipped = "entry " + nets[i].name + " skipped: " + why;
    EXPECT_EQ(log.find(skipped) != std::string::npos, !cases[i].stored) << cases[i].stats.substr(0, 40) << "\n" << log;
  }
}

// A service that refuses ends its own task; the pass returns and stored rows stay. Each task's
// end is a debug record naming its failure, "<nil>" when there was none.
TEST(CollectNetStat, RefusalEndsTheTask) {
  KORVANE_NEEDS_TEST_DB();
  Collector c("logging: {debug: true}");
  c.SetNetworks({Net(1, 10)});
  korvane::collectPass(c.hub.DB());
  c.b2s.SetRefusal(403, "no", "/api/hub/netstat");
  korvane::collectPass(c.hub.DB());
  EXPECT_EQ(c.Rows(), 1);

  const std::string log = korvane::testing::ReadFile(c.hub.Dir() + "/log");
  const std::string task = "collectNetStat(" + c.b2s.Addr() + ")";
  for (const std::string& line : {std::string("collectNetStat() triggered\n"), task + " started\n",
                                  task + " done (err=<nil>)\n", task + " done (err=HTTP/403 no)\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(CollectNetStat, TaskPausesBeforeEachPass) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  c.SetNetworks({Net(1, 10)});
  korvane::ManualSleeper clock;
  korvane::collectNetStat(korvane::db, clock.sleeper());
  ASSERT_TRUE(clock.WaitPauses(1));
  EXPECT_EQ(clock.LastPeriod(), std::chrono::seconds(30));
  EXPECT_EQ(c.b2s.CallsTo("/api/hub/netstat").size(), 0u);
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(2));
  EXPECT_EQ(c.b2s.CallsTo("/api/hub/netstat").size(), 1u);
  korvane::stopNetStat();
}

// A service whose full pages leave the cursor where it was is asked no further in that pass, and
// a healthy service beside it has its rows updated every pass: a page whose entries all carry
// "updated" 0, and a page that comes back whatever cursor is asked.
TEST(CollectNetStat, AStuckServiceHoldsUpNoOther) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  fakes::FakeB2S stuck;
  c.hub.AddScheduler("stuck", stuck.Host(), stuck.Port());
  ASSERT_FALSE(korvane::reloadSchedulers(c.hub.DB()));
  std::vector<fakes::B2SNetwork> full;
  for (int i = 0; i < 1000; ++i) full.push_back(Net(10000 + i, 0));
  Json same = Json::array();
  for (int i = 0; i < 1000; ++i)
    same.push_back(Json{{"name", "S:" + std::to_string(i)}, {"stats", "{}"}, {"updated", 500 + i}});

  struct Case {
    const char* what;
    std::function<void()> set;
    std::vector<size_t> asks;  // of the stuck service, per pass
  };
  const std::vector<Case> cases = {
      {"updated 0", [&] { stuck.SetData({.networks = full, .nodes = {}, .days = {}}); }, {1, 1}},
      // From the empty cursor the page moves it once; the next pass starts where it ends.
      {"cursor ignored", [&] { stuck.SetAnswer(same, "/api/hub/netstat"); }, {2, 1}},
  };
  for (const Case& k : cases) {
    c.hub.DB().Exec("DELETE FROM netstat");
    k.set();
    for (int pass = 1; pass <= 2; ++pass) {
      c.SetNetworks({Net(1, 10 * pass)});
      stuck.Clear();
      c.b2s.Clear();
      korvane::collectPass(c.hub.DB());
      EXPECT_EQ(stuck.CallsTo("/api/hub/netstat").size(), k.asks[pass - 1]) << k.what << " pass " << pass;
      int64_t updated = 0;
      c.hub.DB().QueryRow("SELECT updated FROM netstat WHERE name='B:100001'").Scan(updated);
      EXPECT_EQ(updated, 10 * pass) << k.what;
    }
  }
}

// A pull ends after its page bound; the next pass goes on from the stored cursor.
TEST(CollectNetStat, PullEndsAfterItsPageBound) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  std::vector<fakes::B2SNetwork> nets;
  for (int i = 0; i < 2001; ++i) nets.push_back(Net(i, 1 + i));
  c.SetNetworks(nets);
  korvane::pullNetStat(c.hub.DB(), korvane::schedulerList()->front(), {}, 2);
  EXPECT_EQ(c.Cursors().size(), 2u);
  EXPECT_EQ(c.Rows(), 2000);
  c.b2s.Clear();
  korvane::collectPass(c.hub.DB());
  EXPECT_EQ(c.Cursors(), (std::vector<std::pair<std::string, std::string>>{{"2000", "B:101999"}}));
  EXPECT_EQ(c.Rows(), 2001);
}

// A failure of a pass outside the per-service tasks is reported and the next pass comes.
TEST(CollectNetStat, AFailedPassEndsNeitherTheTaskNorTheProcess) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  c.SetNetworks({Net(1, 10)});
  korvane::ManualSleeper clock;
  int passes = 0;
  korvane::collectNetStat(korvane::db, clock.sleeper(), [&](sqlino::DB& db, std::stop_token st) {
    if (++passes == 1) throw std::runtime_error("no thread for the pass");
    korvane::collectPass(db, st);
  });
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(2));
  EXPECT_EQ(c.b2s.CallsTo("/api/hub/netstat").size(), 0u);
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(3));
  korvane::stopNetStat();
  EXPECT_EQ(c.b2s.CallsTo("/api/hub/netstat").size(), 1u);
  const std::string log = korvane::testing::ReadFile(c.hub.Dir() + "/log");
  EXPECT_NE(log.find("no thread for the pass"), std::string::npos) << log;
}

// A service whose task the system will not start waits for the next pass; the other service of
// the pass is collected, and the refusal is in the log.
TEST(CollectNetStat, AServiceWhoseTaskCannotStartWaitsForTheNextPass) {
  KORVANE_NEEDS_TEST_DB();
  Collector c;
  fakes::FakeB2S other;
  c.hub.AddScheduler("other", other.Host(), other.Port());
  ASSERT_FALSE(korvane::reloadSchedulers(c.hub.DB()));
  c.SetNetworks({Net(1, 10)});
  auto d = other.Data();
  d.networks = {Net(2, 20)};
  other.SetData(d);
  std::atomic<int> starts{0};
  base::SetThreadRefusal([&] { return starts++ == 0; });
  korvane::collectPass(c.hub.DB());
  base::SetThreadRefusal(nullptr);
  EXPECT_EQ(c.Rows(), 1);
  const bool first_refused = c.b2s.CallsTo("/api/hub/netstat").empty();
  EXPECT_NE(first_refused, other.CallsTo("/api/hub/netstat").empty());
  const std::string line = "collectNetStat(" + (first_refused ? c.b2s.Addr() : other.Addr()) +
                           "): cannot start a thread: resource temporarily unavailable; this service waits for "
                           "the next pass";
  const std::string log = korvane::testing::ReadFile(c.hub.Dir() + "/log");
  EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  korvane::collectPass(c.hub.DB());
  EXPECT_EQ(c.Rows(), 2);
}

// A full page goes in as one batch: stored the first time, updated in place the second, every
// row from its own entry.
TEST(CollectNetStat, AFullPageIsStoredThenUpdatedInPlace) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h;
  auto page = [](int round) {
    Json p = Json::array();
    for (int i = 0; i < 1000; ++i) {
      p.push_back(Json{{"name", "B:" + std::to_string(i)}, {"title", "t" + std::to_string(round)},
                       {"stats", "{\"online\":" + std::to_string(i) + "}"}, {"owner", i % 3}, {"uptime", 5 + round},
                       {"lastrpt", 6 + i}, {"updated", 1000 * round + i}, {"deleted", 0}});
    }
    return p;
  };
  for (int round : {1, 2}) {
    korvane::storeNetPage(h.DB(), "http://127.0.0.1:" + std::to_string(round), page(round));
    int64_t n = 0, wrong = 0;
    h.DB().QueryRow("SELECT COUNT(*) FROM netstat").Scan(n);
    h.DB()
        .QueryRow(
            "SELECT COUNT(*) FROM netstat WHERE title<>? OR sched<>? OR uptime<>? OR owner<>CAST(SUBSTRING(name,3) AS SIGNED) % 3 "
            "OR lastrpt<>6+CAST(SUBSTRING(name,3) AS SIGNED) OR updated<>?+CAST(SUBSTRING(name,3) AS SIGNED) "
            "OR JSON_EXTRACT(stats,'$.online')<>CAST(SUBSTRING(name,3) AS SIGNED)",
            {"t" + std::to_string(round), "http://127.0.0.1:" + std::to_string(round), int64_t(5 + round), int64_t(1000 * round)})
        .Scan(wrong);
    EXPECT_EQ(n, 1000) << round;
    EXPECT_EQ(wrong, 0) << round;
  }
}

}  // namespace
