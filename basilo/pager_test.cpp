/*
 * Tests the paging helpers at three levels: CountStatement's rewrite of SELECT statements into
 * count statements, the parameters a Pager declares as a restiva endpoint checks them and GetPager
 * reads them, and Query run against a real table through such an endpoint. PagerParams and
 * PagerQuery each build an endpoint around one declaration and report what the handler saw as
 * JSON, so each case compares a parsed reply body. PagerQuery fills a 45-row table in SetUp and
 * skips when DBTest has no database. AnyInt's conversions, including the Role and platform-integer
 * variants, close the file.
 */
#include "basilo/pager.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/http/recorder.h"
#include "base/json.h"
#include "restiva/restiva.h"
#include "basilo/test_util.h"

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;

TEST(PagerCount, StatementsRewrittenForCounting) {
  struct Case {
    std::string statement;
    std::string want;  // "" for a refusal
  } cases[] = {
      {"SELECT id,name FROM items WHERE grp<>?", "SELECT COUNT(*) FROM items WHERE grp<>?"},
      {"  select distinct grp, name\n  from items where id > ?  ", "SELECT COUNT(DISTINCT grp, name) from items where id > ?"},
      {"SELECT grp, COUNT(*) AS n FROM items group by grp",
       "SELECT COUNT(*) FROM (SELECT grp, COUNT(*) AS n FROM items group by grp) t"},
      {"SELECT\n*\nFROM\nitems", "SELECT COUNT(*) FROM\nitems"},
      {"SELECT a.fromage FROM items a", "SELECT COUNT(*) FROM items a"},  // FROM only between white space
      {"UPDATE items SET name='x'", ""},
      {"SELECT id FROM", ""},
      {"SELECTid FROM items", ""},
  };
  // With an empty count expression CountStatement derives one: a plain field list becomes
  // COUNT(*), DISTINCT moves its fields inside COUNT, and GROUP BY wraps the whole statement as a
  // sub-query named t, so the groups are counted rather than the items. The text after FROM is
  // kept as written, white space and letter case included, and every refusal carries the same
  // message.
  for (const auto& c : cases) {
    auto [count, err] = detail::CountStatement(c.statement, "");
    if (c.want.empty()) {
      ASSERT_NE(err, nullptr) << c.statement;
      EXPECT_EQ(err->Error(), "Pager.Query: unsupported SQL statement");
    } else {
      EXPECT_EQ(err, nullptr) << c.statement;
      EXPECT_EQ(count, c.want) << c.statement;
    }
  }
  // A non-empty second argument replaces the derived expression: the field list "a" is dropped and
  // "DISTINCT a" goes inside COUNT.
  EXPECT_EQ(detail::CountStatement("SELECT a FROM t", "DISTINCT a").first, "SELECT COUNT(DISTINCT a) FROM t");
}

// One endpoint per pager declaration; its handler answers with what GetPager saw.
class PagerParams : public ::testing::Test {
 protected:
  // Builds a GET /list endpoint whose parameters are exactly decl.Params(), so the parameter
  // checks run before the handler; the handler only echoes offset, limit and the pair from Sort().
  static restiva::api::APIPtr Endpoint(const Pager& decl) {
    auto h = restiva::handler::GET()->WithParams(decl.Params())->WithActions(
        [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) -> restiva::Result {
          Pager p = GetPager(a);
          auto [order, desc] = p.Sort();
          return restiva::Reply(200)->WithData(
              Json{{"offset", p.Offset()}, {"limit", p.Limit()}, {"order", order}, {"desc", desc}});
        });
    return restiva::api::New("/list")->WithHandlers(h);
  }
  // Serves one request in-process and returns the parsed reply body, whose "code" and "data", or
  // "mesg" on a refusal, the tests read.
  static Json Call(const restiva::api::APIPtr& api, const std::string& query) {
    base::http::Request r("GET", "/list" + query);
    base::http::ResponseRecorder w;
    api->ServeHTTP(w, r);
    return base::json::Parse(w.body);
  }
};

// Offset is (page − 1) × limit: page 3 at 20 gives 40, and no page gives 0. Without sort keys no
// "sort" is declared, so "?sort=id;drop" is ignored and the order stays empty. The declared
// direction (true) holds unless "desc" is sent, and without "sort" the first declared key, "name",
// applies.
TEST_F(PagerParams, DefaultsOffsetsAndOrder) {
  auto sorted = Endpoint(NewPager().WithSortKeys({"name", "id"}).WithOrderDesc(true));
  auto plain = Endpoint(NewPager());
  struct Case {
    const restiva::api::APIPtr* api;
    std::string query;
    Json want;
  } cases[] = {
      {&plain, "", {{"offset", 0}, {"limit", 20}, {"order", ""}, {"desc", false}}},
      {&plain, "?page=3&limit=20", {{"offset", 40}, {"limit", 20}, {"order", ""}, {"desc", false}}},
      {&plain, "?sort=id;drop", {{"offset", 0}, {"limit", 20}, {"order", ""}, {"desc", false}}},  // undeclared
      {&sorted, "", {{"offset", 0}, {"limit", 20}, {"order", "name"}, {"desc", true}}},
      {&sorted, "?desc=false&sort=id", {{"offset", 0}, {"limit", 20}, {"order", "id"}, {"desc", false}}},
      {&sorted, "?sort=id&sort.keys=id", {{"offset", 0}, {"limit", 20}, {"order", "id"}, {"desc", true}}},
      // "sort.keys" only carries keys: what a client sends there changes nothing.
      {&sorted, "?sort=id&sort.keys=name", {{"offset", 0}, {"limit", 20}, {"order", "id"}, {"desc", true}}},
      {&sorted, "?sort.keys=bogus", {{"offset", 0}, {"limit", 20}, {"order", "name"}, {"desc", true}}},
      {&sorted, "?sort=id&sort.keys=id,secret", {{"offset", 0}, {"limit", 20}, {"order", "id"}, {"desc", true}}},
      {&sorted, "?page=9223372036854775807&limit=1000",
       {{"offset", std::numeric_limits<int64_t>::max()}, {"limit", 1000}, {"order", "name"}, {"desc", true}}},
  };
  // The last case asks for page 2^63 − 1 at limit 1000, whose offset does not fit in int64; the
  // expected offset is the int64 maximum, not a wrapped value.
  for (const auto& c : cases) {
    const Json got = Call(*c.api, c.query);
    EXPECT_EQ(got["code"], 200) << c.query << " " << got.dump();
    EXPECT_EQ(got["data"], c.want) << c.query;
  }
}

// Each refusal is a 400 from the parameter checks, before the handler runs: page must exceed 0,
// limit lies in 1 to 1000, and sort must be a declared key even when sort.keys names it.
TEST_F(PagerParams, RefusalsBeforeTheHandler) {
  auto api = Endpoint(NewPager().WithSortKeys({"name", "id"}));
  struct Case {
    std::string query;
    std::string mesg;
  } cases[] = {
      {"?page=0", "value (0) not greater than min (0) (arg: page)"},
      {"?page=-2", "value (-2) not greater than min (0) (arg: page)"},
      {"?limit=1001", "value (1,001) greater than max (1,000) (arg: limit)"},
      {"?limit=0", "value (0) less than min (1) (arg: limit)"},
      {"?sort=secret", "value (secret) is not allowed (arg: sort)"},
      {"?sort=name;DROP TABLE x", ""},  // a ";" spoils the query: the default sort applies
      {"?sort=secret&sort.keys=secret", "value (secret) is not allowed (arg: sort)"},  // no widening
  };
  for (const auto& c : cases) {
    const Json got = Call(api, c.query);
    // An empty mesg marks a case that passes the checks; the handler then falls back to the first
    // declared key, "name".
    if (c.mesg.empty()) {
      EXPECT_EQ(got["code"], 200) << c.query;
      EXPECT_EQ(got["data"]["order"], "name") << c.query;
      continue;
    }
    EXPECT_EQ(got["code"], 400) << c.query;
    // Only the start of the message, as long as the wanted text, is compared, so any detail
    // appended after it does not matter.
    EXPECT_EQ(got.value("mesg", "").substr(0, c.mesg.size()), c.mesg) << c.query << ": " << got.value("mesg", "");
  }
}

class PagerQuery : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    sqlino::Exec(*db_, "CREATE TABLE items (id int PRIMARY KEY, name varchar(16), grp varchar(4))");
    // Row i gets name "n" followed by 100 − i and group "z" when i is a multiple of 4, else "g1"
    // to "g3": 11 rows are "z", 34 are not, and there are four groups.
    for (int i = 1; i <= 45; ++i) {
      sqlino::Exec(*db_, "INSERT INTO items VALUES (?,?,?)", i, "n" + std::to_string(100 - i), i % 4 == 0 ? "z" : "g" + std::to_string(i % 4));
    }
  }
  // Runs the statement through an endpoint declared with the pager; answers total and ids.
  Json List(const Pager& decl, const std::string& statement, sqlino::Args args, const std::string& query,
            SortFunc sf = {}) {
    // Each call builds a fresh endpoint whose handler captures the statement, its arguments and sf
    // by reference; a given sf replaces the declared sorting after GetPager. "set" tells whether
    // Query returned rows at all.
    auto h = restiva::handler::GET()->WithParams(decl.Params())->WithActions(
        [&](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) -> restiva::Result {
          Pager p = GetPager(a);
          if (sf) p.WithSortFunc(sf);
          std::optional<sqlino::Rows> rows = p.Query(*db_, statement, args);
          Json ids = Json::array();
          if (rows) {
            for (const auto& r : sqlino::FetchRows(*rows)) ids.push_back(r.Str(rows->Columns().front()));
          }
          return restiva::Reply(200)->WithData(Json{{"total", p.Total()}, {"ids", ids}, {"set", rows.has_value()}});
        });
    base::http::Request r("GET", "/items" + query);
    base::http::ResponseRecorder w;
    // Log reports go to a Reports object while the request is served and back to stderr
    // afterwards.
    auto reports = std::make_shared<testing::Reports>();
    guardo::SetLogWriter(reports);
    restiva::api::New("/items")->WithHandlers(h)->ServeHTTP(w, r);
    guardo::SetLogWriter(guardo::Stderr());
    return base::json::Parse(w.body);
  }
  static Json Ids(std::initializer_list<const char*> ids) {
    Json out = Json::array();
    for (const char* id : ids) out.push_back(id);
    return out;
  }
};

// Worked: 34 rows have a grp other than "z"; with limit 30, page 2 starts at offset 30. Ids 1 to
// 40 hold 30 such rows, three of every four, so the page is 41, 42, 43, 45.
TEST_F(PagerQuery, PagesSortsAndCountsOnTheServer) {
  const Pager decl = NewPager().WithSortKeys({"id", "name"});
  const std::string stmt = "SELECT id,name FROM items WHERE grp<>?";
  Json got = List(decl, stmt, {"z"}, "?page=2&limit=30");
  EXPECT_EQ(got["data"]["total"], 34);
  EXPECT_EQ(got["data"]["ids"], Ids({"41", "42", "43", "45"}));  // page 2 holds rows 31 to 34

  // Descending by id, 44 is left out as a "z" row.
  got = List(decl, stmt, {"z"}, "?sort=id&desc=true&limit=3");
  EXPECT_EQ(got["data"]["ids"], Ids({"45", "43", "42"}));
  // name is "n" and 100 - id: ascending names run backwards through the ids.
  got = List(decl, stmt, {"z"}, "?sort=name&limit=2&page=1");
  EXPECT_EQ(got["data"]["ids"], Ids({"45", "43"}));

  const Pager by_grp = NewPager().WithSortKeys({"grp"}).WithOrderDesc(true);
  // GROUP BY makes the count a sub-query, so total is the number of groups, 4, not of items; the
  // descending grp sort puts "z" first.
  got = List(by_grp, "SELECT grp, COUNT(*) AS n FROM items GROUP BY grp", {}, "");
  EXPECT_EQ(got["data"]["total"], 4);
  EXPECT_EQ(got["data"]["ids"], Ids({"z", "g3", "g2", "g1"}));

  // No sort keys are declared, so the page has no ordering; ids 1 to 8 cover all four groups,
  // total is 4 and limit 1 returns one row.
  got = List(NewPager(), "select distinct grp from items where id <= ?", {8}, "?limit=1");
  EXPECT_EQ(got["data"]["total"], 4);
  EXPECT_EQ(got["data"]["ids"].size(), 1u);
}

TEST_F(PagerQuery, NoMatchingRowRunsNoPageStatement) {
  // The sort function names a column that does not exist: the page statement would fail.
  SortFunc broken = [](const std::string&, std::optional<bool>) { return std::make_pair(std::string("no_such_column"), false); };
  const Pager decl = NewPager().WithSortKeys({"id"});
  // Query counts first: no row has grp "none", so total is 0 and Query returns nothing without
  // running the page statement, and the broken ordering never reaches the database.
  Json got = List(decl, "SELECT id FROM items WHERE grp=?", {"none"}, "", broken);
  EXPECT_EQ(got["code"], 200);
  EXPECT_EQ(got["data"], (Json{{"total", 0}, {"ids", Json::array()}, {"set", false}}));
  got = List(decl, "SELECT id FROM items WHERE grp=?", {"z"}, "", broken);
  EXPECT_EQ(got["code"], 500);  // with rows it runs, and fails
  // A DELETE is refused by CountStatement before any statement runs, which surfaces as a 500.
  got = List(decl, "DELETE FROM items", {}, "");
  EXPECT_EQ(got["code"], 500);
  // The table still holds all 45 rows, so the DELETE never ran.
  EXPECT_EQ(sqlino::FetchRows(sqlino::Query(*db_, "SELECT COUNT(*) AS n FROM items"))[0].Str("n"), "45");
}

// Floats go toward zero (3.99 gives 3, −4.9 gives −4); texts take "0x" or "0X" hexadecimal or a
// signed decimal and nothing else, so "1e3", "" and " 1" fail, and 2^63 is one past the signed
// range. An unsigned 2^64 − 1 keeps its bits and reads as −1 in int64.
TEST(AnyInt, Conversions) {
  using restiva::param::Int;
  auto i64 = [](Json v) { return AnyInt<int64_t>(v); };
  struct Case {
    Json v;
    int64_t want;
    std::string err;  // "" for none
  } cases[] = {
      {42, 42, ""},
      {-7, -7, ""},
      {uint64_t(18446744073709551615u), -1, ""},  // the bits are kept
      {3.99, 3, ""},
      {-4.9, -4, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-12", -12, ""},
      {"+12", 12, ""},
      {"1e3", 0, "strconv.ParseInt: parsing \"1e3\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {true, 0, "anyInt: cannot cast 'bool' into 'int64'"},
      {nullptr, 0, "anyInt: cannot cast '<nil>' into 'int64'"},
      {Json::array({1}), 0, "anyInt: cannot cast '[]interface {}' into 'int64'"},
      {Json::object({{"a", 1}}), 0, "anyInt: cannot cast 'map[string]interface {}' into 'int64'"},
      {1e300, 0, "anyInt: 1e+300 is out of range for 'int64'"},
  };
  for (const auto& c : cases) {
    auto [v, err] = i64(c.v);
    EXPECT_EQ(v, c.want) << c.v.dump();
    EXPECT_EQ(err ? err->Error() : "", c.err) << c.v.dump();
  }
  // Role converts through uint64: "-1" gives all bits set, and 1.5e19, above the int64 range, is
  // accepted because Role's float bound is 2^64. Text is still read as signed 64-bit, so
  // "0xFFFFFFFFFFFFFFFF" is out of range.
  EXPECT_EQ(uint64_t(AnyInt<Role>(Json("-1")).first), ~uint64_t(0));
  EXPECT_EQ(uint64_t(AnyInt<Role>(Json(1.5e19)).first), 15000000000000000000u);
  EXPECT_EQ(AnyInt<Role>(Json("0xFFFFFFFFFFFFFFFF")).second->Error(),
            "strconv.ParseInt: parsing \"FFFFFFFFFFFFFFFF\": value out of range");
  EXPECT_EQ(AnyInt<Role>(Json(false)).second->Error(), "anyInt: cannot cast 'bool' into 'basilo.Role'");
  EXPECT_EQ(AnyInt<Int>(Json("0x10")).first, Int{16});
  // The error names the target type as AnyIntTypeName gives it, here "int".
  EXPECT_EQ(AnyInt<Int>(Json(false)).second->Error(), "anyInt: cannot cast 'bool' into 'int'");
}

}  // namespace
}  // namespace basilo
