/*
 * Tests the fake scheduling service over real HTTP: each test starts a FakeB2S on a free local
 * port, sends GET requests through the default client with Get, and checks the envelope's code and
 * data. The cases cover cursor paging of /api/hub/netstat, the day lookup of the daily summary,
 * and the token checks together with a per-path refusal switch and the call record.
 */
#include "tests/fakes/b2s.h"

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json.h"

namespace {

using fakes::Json;

// The envelope of GET path?query at the fake.
Json Get(const fakes::FakeB2S& f, const std::string& path_query) {
  // A transport error fails the test without stopping it, and the body is parsed regardless, so
  // each caller checks the envelope code itself.
  base::http::ClientResponse resp;
  base::Error err = base::http::DefaultClient().Do(base::http::ClientRequest("GET", f.Addr() + path_query), resp);
  EXPECT_FALSE(err) << err->Error();
  return base::json::Parse(resp.body);
}

// Pages after a cursor cover every network once, in (updated, name) order, however they are cut.
TEST(FakeB2S, StatisticsPagesFollowTheCursor) {
  fakes::FakeB2S f;
  const auto data = f.Data();
  // A page size of 4 against the six sample networks cuts the walk into pages of 4 and 2, so the
  // cursor really carries over between pages.
  f.SetPageSize(4);
  std::vector<std::string> seen;
  int64_t updated = 0;
  std::string name;
  // Ten pages bound the loop in case the cursor never moves forward.
  for (int pages = 0; pages < 10; ++pages) {
    Json env = Get(f, "/api/hub/netstat?t=x&updated=" + std::to_string(updated) + "&name=" + name);
    ASSERT_EQ(env["code"], 200) << env.dump();
    for (const auto& e : env["data"]) {
      seen.push_back(e["name"]);
      EXPECT_TRUE(e["stats"].is_string()) << "stats travel as text";
      // The last entry of each page becomes the cursor for the next request.
      updated = e["updated"];
      name = e["name"];
    }
    // A short page ends the walk; a last page of exactly 4 would cost one more request that
    // answers an empty page.
    if (env["data"].size() < 4) break;
  }
  ASSERT_EQ(seen.size(), data.networks.size());
  // The comparison expects Data() to list the networks already in (updated, name) order.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], data.networks[i].name);
}

TEST(FakeB2S, DailySummariesWalkFromTheAskedDay) {
  fakes::FakeB2S f;
  const auto days = f.Data().days;
  ASSERT_EQ(days.size(), 30u);
  // A day before the set answers the set's first day, a day inside it answers itself, and a day
  // past the last answers that same date, with zero counts checked below.
  struct Case {
    std::string asked, answered;
  } cases[] = {
      {"0001-01-01", days.front().date},
      {days[3].date, days[3].date},
      {"9999-01-01", "9999-01-01"},
  };
  for (const auto& c : cases) {
    Json d = Get(f, "/api/hub/network/summary/daily?t=x&date=" + c.asked)["data"];
    EXPECT_EQ(d["date"], c.answered) << c.asked;
  }
  EXPECT_EQ(Get(f, "/api/hub/network/summary/daily?t=x&date=9999-01-01")["data"]["con_cnt"], 0);
}

// The calls that depend on an earlier answer: net/query takes only a token the login handed
// out, auth vouches only for tokens issued to a user; "/api/hub/" needs a token at all.
TEST(FakeB2S, TokensAndSwitches) {
  fakes::FakeB2S f;
  // A token that /api/login never handed out is refused with envelope 401.
  EXPECT_EQ(Get(f, "/api/net/query?t=made-up&owner=1")["code"], 401);
  const std::string tok = Get(f, "/api/login?t=hub&app=korvane")["data"]["token"];
  Json counts = Get(f, "/api/net/query?t=" + tok + "&owner=1")["data"];
  // The six sample networks go to uids 1 and 2 in turn, so owner 1 has three of the six.
  EXPECT_EQ(counts["total"], 6);
  EXPECT_EQ(counts["count"], 3);
  EXPECT_EQ(Get(f, "/api/net/query?t=" + tok + "&net=B:1001")["data"]["count"], 1);

  const std::string user = f.IssueUserToken(42);
  EXPECT_EQ(Get(f, "/api/auth?t=" + user)["data"]["uid"], "42");
  // A login token is not a user token, so /api/auth refuses it.
  EXPECT_EQ(Get(f, "/api/auth?t=" + tok)["code"], 401);
  // Without t, every /api/hub/ call answers 401 whatever else is asked.
  EXPECT_EQ(Get(f, "/api/hub/network?net=B:1001")["code"], 401);
  EXPECT_EQ(Get(f, "/api/hub/network?t=x&net=B:1001")["data"]["tree_cnt"], 1);

  f.SetRefusal(403, "no", "/api/hub/node");
  EXPECT_EQ(Get(f, "/api/hub/node?t=x&serial=SN1001-1")["code"], 403);
  EXPECT_EQ(Get(f, "/api/hub/network?t=x&net=B:1001")["code"], 200) << "a switch of one path";
  f.Reset();
  EXPECT_EQ(Get(f, "/api/hub/node?t=x&serial=SN1001-1")["data"]["base"]["network"], "B:1001");
  // The refused request was recorded too, because Reset removes the switches but keeps the record.
  EXPECT_EQ(f.CallsTo("/api/hub/node").size(), 2u);
}

}  // namespace
