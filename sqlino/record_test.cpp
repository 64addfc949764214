/*
 * Tests for DSN handling, Record accessors and JSON output, and row reading and scanning. The DSN
 * tests turn a DSN into a driver connection string and parse one back. They also check that
 * Connect refuses bad arguments and that YAML and JSON decode into a DSN. Record, FetchRow and
 * Scan work on Rows built in memory from column names and optional text cells, so they show the
 * conversions and the closing rules without running a query.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "sqlino/sqlino.h"
#include "sqlino/yaml.h"

namespace sqlino {
namespace {

using namespace std::chrono_literals;

// The query part of a connection string as a set, since its order is not fixed.
std::set<std::string> QueryArgs(const std::string& s) {
  // Splits the part after the first '?' at every '&'. An '&' inside a value would split it too, so
  // such values are checked by AmpersandStaysAsWritten instead. A string ending in '?' gives a set
  // holding one empty string.
  std::set<std::string> out;
  auto q = s.find('?');
  if (q == std::string::npos) return out;
  std::string rest = s.substr(q + 1);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '&') {
      out.insert(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(SqlinoDSNString, MySQLForms) {
  struct Case {
    DSN dsn;
    std::string prefix;
    std::set<std::string> args;
  };
  std::vector<Case> cases = {
      {DSN{"db.example", 0, "hub", "", "korvane", {}, {}}, "hub@tcp(db.example:3306)/korvane?",
       {"loc=Local", "parseTime=true"}},
      {DSN{"::1", 0, "", "", "x", {}, {}}, "root@tcp([::1]:3306)/x?", {"loc=Local", "parseTime=true"}},
      {DSN{"", 3307, "", "", "", {}, {}}, "root@tcp(127.0.0.1:3307)/?", {"loc=Local", "parseTime=true"}},
      {DSN{"localhost", 0, "u", "p@ss", "d", {}, {}}, "u:p@ss@tcp(localhost:3306)/d?", {"loc=Local", "parseTime=true"}},
      {DSN{"h", 1, "u", "", "d", {{"parseTime", "false"}, {"x", "a b/c~$+:=@!%?"}}, {}}, "u@tcp(h:1)/d?",
       {"loc=Local", "parseTime=false", "x=a%20b%2Fc~$+:=@%21%25%3F"}},
  };
  for (auto& c : cases) {
    auto [s, err] = c.dsn.String("mysql");
    ASSERT_FALSE(err) << err->Error();
    // Compares everything up to and including the '?', since only the arguments after it may come
    // in any order.
    EXPECT_EQ(s.substr(0, s.find('?') + 1), c.prefix) << s;
    EXPECT_EQ(QueryArgs(s), c.args) << s;
  }
}

// The '&' is not escaped, so the value appears verbatim in the string.
TEST(SqlinoDSNString, AmpersandStaysAsWritten) {
  DSN d{"h", 0, "u", "", "d", {{"x", "1&2"}}, {}};
  EXPECT_NE(d.String("mysql").first.find("x=1&2"), std::string::npos);
}

// String writes the added defaults into d.Args itself, and a value already given, here parseTime,
// is kept rather than overwritten.
TEST(SqlinoDSNString, DefaultsLandInTheGivenArgs) {
  DSN d{"h", 0, "u", "", "d", {{"parseTime", "no"}}, {}};
  ASSERT_FALSE(d.String("mysql").second);
  EXPECT_EQ(d.Args, (std::map<std::string, std::string>{{"loc", "Local"}, {"parseTime", "no"}}));
}

TEST(SqlinoDSNString, Postgres) {
  DSN d{"pg", 0, "", "", "app", {}, {}};
  auto [s, err] = d.String("postgres");
  EXPECT_EQ(err->Error(), "invalid DSN: missing 'user'");
  DSN ok{"", 0, "", "secret", "app", {}, {}};
  auto [s2, err2] = ok.String("postgres");
  ASSERT_FALSE(err2);
  EXPECT_EQ(s2, "host=127.0.0.1 port=5432 user=postgres password=secret dbname=app sslmode=disable");
}

TEST(SqlinoDSNString, Refusals) {
  // Unlike the empty-host case in MySQLForms, a user cannot be left out for this host.
  DSN remote{"10.0.0.5", 0, "", "", "d", {}, {}};
  EXPECT_EQ(remote.String("mysql").second->Error(), "invalid DSN: missing 'user'");
  DSN d{"h", 0, "u", "", "d", {}, {}};
  EXPECT_EQ(d.String("sqlite").second->Error(), "invalid DSN: unknown driver 'sqlite'");
  auto [db, err] = d.Connect("oracle");
  EXPECT_FALSE(db);
  EXPECT_EQ(err->Error(), "invalid DSN: unknown driver 'oracle'");
}

// Each pair is rejected by Connect itself. rfind with position 0 checks that the message starts
// with "invalid DSN: ".
TEST(SqlinoDSNConnect, RefusesArgumentsItCannotHonour) {
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"loc", "Asia/Shanghai"}, {"parseTime", "maybe"}, {"timeout", "soon"}, {"x;DROP", "1"}, {"collation", "a b"}}) {
    DSN d{"h", 0, "u", "", "d", {{k, v}}, {}};
    auto [db, err] = d.Connect("mysql");
    EXPECT_FALSE(db) << k;
    ASSERT_TRUE(err) << k;
    EXPECT_EQ(err->Error().rfind("invalid DSN: ", 0), 0u) << err->Error();
  }
}

TEST(SqlinoParseDSN, TestServerForms) {
  struct Case {
    std::string text;
    std::string host, user, pass, name;
    int port;
    std::map<std::string, std::string> args;
  };
  // A missing port parses as 0. The password is everything after the first ':' of the user part,
  // so "u:p:w" gives the password "p:w". Argument values are percent-decoded, so %2F becomes '/'.
  std::vector<Case> cases = {
      {"root@tcp(127.0.0.1:39671)/", "127.0.0.1", "root", "", "", 39671, {}},
      {"u:p:w@tcp([::1]:3306)/db?loc=UTC&x=a%2Fb", "::1", "u", "p:w", "db", 3306, {{"loc", "UTC"}, {"x", "a/b"}}},
      {"tcp(h)/d", "h", "", "", "d", 0, {}},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDSN(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err->Error();
    EXPECT_EQ(d.Host, c.host) << c.text;
    EXPECT_EQ(d.User, c.user) << c.text;
    EXPECT_EQ(d.Pass, c.pass) << c.text;
    EXPECT_EQ(d.Name, c.name) << c.text;
    EXPECT_EQ(d.Port, c.port) << c.text;
    EXPECT_EQ(d.Args, c.args) << c.text;
  }
  // Refused in order: no trailing '/', a unix address instead of tcp, a port above the 16-bit
  // range, and a malformed percent escape.
  for (std::string bad : {"root@tcp(127.0.0.1:39671)", "root@unix(/tmp/s)/", "root@tcp(h:99999)/", "u@tcp(h)/d?x=%zz"}) {
    EXPECT_TRUE(ParseDSN(bad).second) << bad;
  }
}

TEST(SqlinoDSNDecode, YamlAndJson) {
  const char* text = R"(
host: db
port: 3307
user: hub
pass: pw
name: korvane
unknown_key: ignored
args: {timeout: 5s}
conn: {life_time: 3m, max_open: 32, max_idle: 8, idle_time: 120000000000}
)";
  // life_time is written as a duration text ("3m" gives 180s) and idle_time as a bare nanosecond
  // count (120000000000 gives 120s). unknown_key is skipped without error.
  DSN y;
  base::yaml::Decode(base::yaml::LoadFirst(text), &y);
  DSN want{"db", 3307, "hub", "pw", "korvane", {{"timeout", "5s"}}, ConnCtrl{180s, 32, 8, 120s}};
  EXPECT_EQ(y.Host, want.Host);
  EXPECT_EQ(y.Port, want.Port);
  EXPECT_EQ(y.User, want.User);
  EXPECT_EQ(y.Pass, want.Pass);
  EXPECT_EQ(y.Name, want.Name);
  EXPECT_EQ(y.Args, want.Args);
  EXPECT_EQ(y.Conn, want.Conn);

  auto j = nlohmann::ordered_json::parse(
      R"({"host":"db","port":3307,"conn":{"life_time":"3m","max_open":32,"max_idle":8,"idle_time":120000000000}})");
  DSN fromj = j.get<DSN>();
  EXPECT_EQ(fromj.Host, "db");
  EXPECT_EQ(fromj.Conn, want.Conn);

  // A duration that does not parse, or a list where a number belongs, makes Decode throw
  // DecodeError rather than leave a default.
  DSN bad;
  EXPECT_THROW(base::yaml::Decode(base::yaml::LoadFirst("conn: {life_time: soon}"), &bad), base::yaml::DecodeError);
  EXPECT_THROW(base::yaml::Decode(base::yaml::LoadFirst("port: [1]"), &bad), base::yaml::DecodeError);
}

TEST(SqlinoRecord, Accessors) {
  Record r{{"n", "42"},        {"neg", "-7"},         {"plus", "+5"},   {"junk", "12ab"},
           {"big", "99999999999999999999"}, {"small", "-99999999999999999999"}, {"null", nullptr}, {"empty", ""},
           {"t", "2024-03-01T08:09:10.5+08:00"}, {"tz", "2024-03-01T00:09:10Z"}};
  struct Case {
    const char* col;
    int64_t i;
    uint64_t u;
  };
  // Out-of-range texts saturate: 20 nines give INT64_MAX and UINT64_MAX, and minus 20 nines gives
  // INT64_MIN and 0. A negative value reads as 0 through Uint. Trailing junk, NULL, an empty text
  // or a missing column all read as 0.
  for (auto c : std::vector<Case>{{"n", 42, 42},
                                  {"neg", -7, 0},
                                  {"plus", 5, 5},
                                  {"junk", 0, 0},
                                  {"big", INT64_MAX, UINT64_MAX},
                                  {"small", INT64_MIN, 0},
                                  {"null", 0, 0},
                                  {"empty", 0, 0},
                                  {"missing", 0, 0}}) {
    EXPECT_EQ(r.Int(c.col), c.i) << c.col;
    EXPECT_EQ(r.Uint(c.col), c.u) << c.col;
  }
  EXPECT_EQ(r.Str("n"), "42");
  EXPECT_EQ(r.Str("null"), "");
  EXPECT_EQ(r.Str("missing"), "");
  // Both texts name the same instant (plus half a second).
  EXPECT_EQ(r.Time("t").UnixMilli() - r.Time("tz").UnixMilli(), 500);
  EXPECT_EQ(r.Time("tz").Unix(), 1709251750);
  // A text that is not an RFC 3339 time gives the zero time rather than an error.
  EXPECT_TRUE(r.Time("n").IsZero());
  EXPECT_TRUE(r.Time("null").IsZero());
  EXPECT_TRUE(r.Time("missing").IsZero());

  // A value put in as a JSON number rather than text makes the text accessors raise.
  Record hand{{"count", 3}};
  EXPECT_THROW(hand.Int("count"), guardo::Panic);
}

TEST(SqlinoRecord, JsonForms) {
  Record r{{"z", "1"}, {"a", nullptr}, {"m", "<b>&\xE2\x80\xA8"}};
  EXPECT_EQ(r.MarshalJSON(), R"({"a":null,"m":"\u003cb\u003e\u0026\u2028","z":"1"})");
  // A null record pointer marshals as an empty object, and an empty Records list as an empty
  // array.
  EXPECT_EQ(MarshalJSON(static_cast<const Record*>(nullptr)), "{}");
  EXPECT_EQ(MarshalJSON(Records{}), "[]");
  Record built{{"n", 5}, {"s", "x"}};
  EXPECT_EQ(MarshalJSON(Records{built, Record{}}), R"([{"n":5,"s":"x"},{}])");
  nlohmann::ordered_json j = built;
  EXPECT_EQ(j.dump(), R"({"n":5,"s":"x"})");
}

// The visitor returns false on the first row, so one visit happens. FetchRow still closes the
// rows, after which Next stays false.
TEST(SqlinoFetchRow, StopsWhenTheVisitorSaysSoAndCloses) {
  Rows rows({"id", "id", "v"}, {{"1", "2", std::nullopt}, {"3", "4", "x"}, {"5", "6", ""}});
  int visits = 0;
  FetchRow(rows, [&](const Record& r) {
    ++visits;
    EXPECT_EQ(r.Str("id"), "2");  // the later of two columns of one name wins
    EXPECT_TRUE(r.Find("v")->is_null());
    return false;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(rows.Closed());
  EXPECT_FALSE(rows.Next());

  Rows all({"v"}, {{""}, {std::nullopt}});
  Records recs = FetchRows(all);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(MarshalJSON(recs), R"([{"v":""},{"v":null}])");
  EXPECT_TRUE(all.Closed());
}

TEST(SqlinoScan, RowConversions) {
  // "1" scans into a bool as true, and the NULL cell clears the optional that held "set".
  Row row(Rows({"a", "b", "c", "d"}, {{"7", "x", std::nullopt, "1"}}));
  int64_t a = 0;
  std::string b;
  std::optional<std::string> c = "set";
  bool d = false;
  EXPECT_TRUE(Scan(row, a, b, c, d));
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "x");
  EXPECT_FALSE(c);
  EXPECT_TRUE(d);

  // With no row to read, Scan returns false instead of raising.
  Row none(Rows({"a"}, {}));
  EXPECT_FALSE(Scan(none));

  Row null(Rows({"a"}, {{std::nullopt}}));
  std::string s;
  try {
    Scan(null, s);
    FAIL();
  } catch (const guardo::Panic& p) {
    EXPECT_EQ(p.error()->Error(), "sql: Scan error on column index 0, name \"a\": converting NULL to string is unsupported");
  }
  // Two columns but one destination raises the count mismatch.
  Row two(Rows({"a", "b"}, {{"1", "2"}}));
  EXPECT_THROW(Scan(two, s), guardo::Panic);
}

}  // namespace
}  // namespace sqlino
