/*
 * Tests the language layer against a real database table. InitI18N seeds the table with the
 * program's texts and the library's "basilo:" texts. L10N hands out localizers that look a text up
 * through a cache, and RequestLang picks a language from the query, the cookie or Accept-Language.
 * InstallTranslator serves the language list and the texts of one language over HTTP, and can
 * start pulls from a translation service. Fixtures reset the localizer cache and the translator
 * registry, so no test sees another's state. FakeTranslator is a loopback service whose requests
 * can be held, which lets the tests check how concurrent pulls behave.
 */
#include "basilo/lang.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/http/gzip.h"
#include "base/http/recorder.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/testing/eventually.h"
#include "base/thread.h"
#include "restiva/registry.h"
#include "basilo/test_util.h"

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Each test gets its own database from DBTest, with the table "lang", the default language "zh_CN"
// and two texts. One of the texts is plain and one is a format with %d.
class I18N : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    // The cache is reset only when a database exists. Without the reset, texts cached by an
    // earlier test would answer here.
    detail::ResetL10NCache();
  }
  base::Error Start(const Texts& texts = {{"hello", "你好"}, {"count", "共%d个"}}) {
    return InitI18N(db_, "lang", "zh_CN", texts);
  }
  // Gives each row as "lng|tag|txt|def", ordered by tag and then language, so a comparison does
  // not depend on insertion order. The where clause is pasted into the statement as raw SQL.
  std::vector<std::string> Rows(const std::string& where = "1") {
    std::vector<std::string> out;
    for (const auto& r : sqlino::FetchRows(sqlino::Query(*db_, "SELECT lng,tag,txt,def FROM lang WHERE " + where + " ORDER BY tag,lng")))
      out.push_back(r.Str("lng") + "|" + r.Str("tag") + "|" + r.Str("txt") + "|" + r.Str("def"));
    return out;
  }
  // REPLACE sets a row whether or not one is already there. def defaults to 0, the mark of a text
  // that did not come from the program's defaults.
  void Put(const std::string& lng, const std::string& tag, const std::string& txt, int def = 0) {
    sqlino::Exec(*db_, "REPLACE INTO lang (lng,tag,txt,def) VALUES (?,?,?,?)", lng, tag, txt, def);
  }
};

TEST_F(I18N, FreshDatabaseGetsTheDefaultsOnceAndKeepsEditedTexts) {
  ASSERT_EQ(Start(), nullptr);
  // Sorted by tag: the four library texts under "basilo:" (language zh-Hans) come before "count"
  // and "hello" (the default language zh_CN). Every seeded row has def=1.
  const std::vector<std::string> fresh = {
      "zh-Hans|basilo:err_passwd_charset|密码只允许使用0x20(空格)到0x7E(~)之间的字符|1",
      "zh-Hans|basilo:err_passwd_length|密码长度必须为6~16个字符|1",
      "zh-Hans|basilo:err_passwd_strength|密码必须包含四类字符(数字、大小写字母或其他)中的至少两类|1",
      "zh-Hans|basilo:role_admin|管理员|1",
      "zh_CN|count|共%d个|1",
      "zh_CN|hello|你好|1",
  };
  EXPECT_EQ(Rows(), fresh);

  // Reads the column order from the test's own schema. The table carries created and updated
  // besides the four columns that Rows reads.
  sqlino::Records cols = sqlino::FetchRows(sqlino::Query(
      *db_, "SELECT column_name AS c FROM information_schema.columns WHERE table_schema=? AND table_name='lang' ORDER BY ordinal_position",
      tmp_->name()));
  std::string names;
  for (const auto& c : cols) names += c.Str("c") + ",";
  EXPECT_EQ(names, "lng,tag,txt,def,created,updated,");

  // Edited texts stay; a default new in the program arrives at the next start.
  sqlino::Exec(*db_, "UPDATE lang SET txt='您好' WHERE tag='hello'");
  sqlino::Exec(*db_, "UPDATE lang SET txt='超级管理员' WHERE tag='basilo:role_admin'");
  ASSERT_EQ(Start({{"hello", "你好"}, {"count", "共%d个"}, {"bye", "再见"}}), nullptr);
  std::vector<std::string> want = fresh;
  // Indexes refer to the fresh order, in which role_admin is 3 and hello is 5. "bye" sorts between
  // "basilo:role_admin" and "count", so it is inserted at 4 only after both edits.
  want[3] = "zh-Hans|basilo:role_admin|超级管理员|1";
  want[5] = "zh_CN|hello|您好|1";
  want.insert(want.begin() + 4, "zh_CN|bye|再见|1");
  EXPECT_EQ(Rows(), want);
}

// A table of another shape makes InitI18N fail with an error that names the missing "tag" column.
// The table name is kept all the same, so RequestLang still reads the parameter "lang".
TEST_F(I18N, InitFailureIsReturnedAndTheTableNameStillCounts) {
  sqlino::Exec(*db_, "CREATE TABLE lang (lng int)");  // a table of another shape
  base::Error err = Start();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("tag"), std::string::npos) << err->Error();
  base::http::Request r("GET", "/x?lang=en");
  EXPECT_EQ(RequestLang(r), "en");
}

TEST_F(I18N, LocalizerTakesOwnTextThenDefaultThenTag) {
  ASSERT_EQ(Start(), nullptr);
  Put("en", "hello", "Hello %v");
  Put("en", "pct", "100%");
  // Each case sets its own arguments. An empty list returns the stored text unformatted, which is
  // why "%v" and "100%" come back as written.
  struct Case {
    std::string lang;
    std::string tag;
    base::Values args;
    std::string want;
  } cases[] = {
      {"en", "hello", {}, "Hello %v"},  // no arguments: the text as it is
      {"en", "hello", {3}, "Hello 3"},
      {"zh-Hant", "hello", {}, "你好"},   // no zh-Hant row: the default
      {"en", "count", {12345}, "共12345个"},  // no digit grouping in texts
      {"en", "pct", {}, "100%"},
      {"en", "nothing", {}, "nothing"},
      {"en", "nothing:%d", {7}, "nothing:7"},  // the tag stands in as the text
      {"zh-Hans", "basilo:role_admin", {}, "管理员"},
  };
  // A fresh localizer for each case. The en cases for "count" and "nothing" have no en row, so
  // they fall to the default text or to the tag itself.
  for (const auto& c : cases) {
    Localizer ll = L10N(c.lang);
    EXPECT_EQ(ll.Apply(c.tag, c.args), c.want) << c.lang << " " << c.tag;
  }
}

TEST_F(I18N, TextsStayCachedForAnHourAfterTheLastLookup) {
  ASSERT_EQ(Start(), nullptr);
  Localizer ll = L10N("en");
  // The miss is cached as well. The row written by Put therefore stays unseen while the entry
  // lives, and 118 minutes pass in all before the text changes.
  EXPECT_EQ(ll("later"), "later");
  Put("en", "later", "Later");
  detail::AdvanceL10NClock(59min);
  EXPECT_EQ(ll("later"), "later");  // the hit restarts the hour
  detail::AdvanceL10NClock(59min);
  EXPECT_EQ(ll("later"), "later");
  // 61 minutes with no lookup is more than an hour, so the entry expires and the next lookup reads
  // the new row.
  detail::AdvanceL10NClock(61min);
  EXPECT_EQ(ll("later"), "Later");
}

// When the table cannot be read, lookups answer "l10n:" plus the tag, with or without arguments,
// and log an error that mentions "lang". Failures are not cached, so the text is read again after
// Start recreates the table.
TEST_F(I18N, UnreadableTableAnswersWithTheTagAndIsRetried) {
  ASSERT_EQ(Start(), nullptr);
  auto reports = std::make_shared<testing::Reports>();
  // Log lines are captured for the test. The standard writer is restored before the assertions, so
  // a failing test still prints to stderr.
  guardo::SetLogWriter(reports);
  sqlino::Exec(*db_, "DROP TABLE lang");
  EXPECT_EQ(L10N("en")("hello"), "l10n:hello");
  EXPECT_EQ(L10N("en")("hello", 1), "l10n:hello");
  guardo::SetLogWriter(guardo::Stderr());
  EXPECT_TRUE(reports->Has("lang")) << reports->Text();
  ASSERT_EQ(Start(), nullptr);
  EXPECT_EQ(L10N("en")("hello"), "你好");  // nothing was cached by the failures
}

TEST(RequestLang, ChoosesByQueryThenCookieThenHeader) {
  // The table name sets the parameter's and the cookie's name; no database is needed for that.
  auto reports = std::make_shared<testing::Reports>();
  guardo::SetLogWriter(reports);
  // Run with no database only to set the parameter and cookie name. Its log output goes to the
  // captured reports.
  InitI18N(nullptr, "lang", "zh_CN", {});
  guardo::SetLogWriter(guardo::Stderr());
  struct Case {
    std::string target;
    std::string cookie;
    std::string accept;
    std::string want;
  } cases[] = {
      {"/?lang=en", "", "zh-CN", "en"},
      {"/", "lang=zh-Hant", "en", "zh-Hant"},
      {"/?lang=", "lang=", "en-US", "en"},
      {"/?lang=en", "lang=zh-Hant", "", "en"},
      {"/", "Lang=en", "", "zh-Hans"},  // cookie names count as written
      {"/", "", "", "zh-Hans"},
      {"/", "", "zh-CN,zh;q=0.9", "zh"},
      {"/", "", "fr-FR,en;q=0.8", "zh"},
      {"/", "", "en;q=0.5, zh-Hant;q=0.9", "zh-Hant"},
      {"/", "", "*", "zh-Hans"},
      {"/", "", "!!", "zh-Hans"},
      {"/?lang=zh_CN", "", "", "zh"},
      {"/?lang=ZH-hans", "", "", "zh-Hans"},
      {"/?lang=en-GB,zh", "", "", "en"},
      {"/?lang=fr,en", "", "en", "zh"},  // the list's first language counts
      {"/?lang=zh-Hans-CN", "", "", "zh"},
  };
  // The order is query, then cookie, then header, and an empty value falls through. With nothing
  // usable the answer is "zh-Hans". The header's highest q value wins: "en;q=0.5, zh-Hant;q=0.9"
  // gives zh-Hant, and "fr-FR,en;q=0.8" gives fr-FR, which is read as zh.
  for (const auto& c : cases) {
    base::http::Request r("GET", c.target);
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    if (!c.accept.empty()) r.header.Set("Accept-Language", c.accept);
    EXPECT_EQ(RequestLang(r), c.want) << c.target << " | " << c.cookie << " | " << c.accept;
  }
  // Only the URL's own query counts, not a form body.
  base::http::Request post("POST", "/", "lang=en");
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(RequestLang(post), "zh-Hans");
  // The string overload reads one language text directly. "en-AU" gives "en".
  EXPECT_EQ(RequestLang(std::string_view("en-AU")), "en");
}

// parseLang gives a code and its display name. It ignores case, reads '_' as '-' and drops region
// subtags. Only zh-Hans and zh-Hant keep an entry of their own; every other Chinese form,
// including "cmn-Hans", gives "zh".
TEST(ParseLang, CodesAndNames) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    P want;
  } cases[] = {
      {"zh", {"zh", "中文"}},
      {"zh-Hans", {"zh-Hans", "简体中文"}},
      {"zh_Hant", {"zh-Hant", "繁体中文"}},
      {"en", {"en", "English"}},
      {"zh-CN", {"zh", "中文"}},
      {"zh_CN", {"zh", "中文"}},
      {"zh-TW", {"zh", "中文"}},
      {"fr", {"zh", "中文"}},
      {"en-GB", {"en", "English"}},
      {"EN-us", {"en", "English"}},
      {"ZH-hANS", {"zh-Hans", "简体中文"}},
      // Deprecated and legacy subtags take their preferred forms; macro-languages stay apart.
      {"cmn-Hans", {"zh", "中文"}},
      {"zh-cmn-Hans", {"zh", "中文"}},
      {"cmn-Hant", {"zh", "中文"}},
      {"zh-guoyu", {"zh", "中文"}},
      {"en-GB-oed", {"en", "English"}},
      {"eng", {"en", "English"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parseLang(c.text), c.want) << c.text;

  auto reports = std::make_shared<testing::Reports>();
  guardo::SetLogWriter(reports);
  // An unrecognized text falls back to zh and is logged with the input quoted.
  EXPECT_EQ(detail::parseLang("no such language!"), (P{"zh", "中文"}));
  guardo::SetLogWriter(guardo::Stderr());
  EXPECT_TRUE(reports->Has("parseLang: unrecognized language 'no such language!'")) << reports->Text();
}

// The language endpoint on a router of its own.
class LangEndpoint : public I18N {
 protected:
  void SetUp() override {
    I18N::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Start(), nullptr);
    // The registry is cleared before installing, so the route registered by an earlier test cannot
    // clash. A null config means the endpoint starts no pulls.
    restiva::detail::ResetRegistry();
    InstallTranslator("/api/lang", nullptr, {&mux_});
  }
  void TearDown() override { restiva::detail::ResetRegistry(); }

  // Serves one request through the mux and requires HTTP 200 even when the envelope reports a
  // failure. It returns the parsed envelope, with its code and data.
  Json Get(const std::string& target, const std::string& header = {}, const std::string& value = {}) {
    base::http::Request r("GET", target);
    if (!header.empty()) r.header.Set(header, value);
    base::http::ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 200);
    return base::json::Parse(w.body);
  }

  base::http::ServeMux mux_;
};

TEST_F(LangEndpoint, ListsTheStoredLanguagesMarkingTheRequestOne) {
  const Json zh = {{"default", 0}, {"lng", "zh"}, {"name", "中文"}};
  const Json hans = {{"default", 0}, {"lng", "zh-Hans"}, {"name", "简体中文"}};
  auto marked = [](Json j) {
    j["default"] = 1;
    return j;
  };
  // The stored languages are zh_CN, read as zh, and zh-Hans. The request's language gets
  // default=1: zh-Hans with no header, zh for zh-TW. With the cookie en, no entry is marked.
  EXPECT_EQ(Get("/api/lang")["data"], Json::array({zh, marked(hans)}));
  EXPECT_EQ(Get("/api/lang", "Accept-Language", "zh-TW")["data"], Json::array({marked(zh), hans}));
  // "zh-Hant" begins with "zh".
  EXPECT_EQ(Get("/api/lang?lang=zh-Hant")["data"], Json::array({marked(zh), hans}));
  EXPECT_EQ(Get("/api/lang", "Cookie", "lang=en")["data"], Json::array({zh, hans}));
  Json env = Get("/api/lang");
  EXPECT_EQ(env["code"], 200);
  // Keys are marshaled in the order default, lng, name.
  EXPECT_EQ(base::json::Marshal(env["data"][0]), R"({"default":0,"lng":"zh","name":"中文"})");
}

TEST_F(LangEndpoint, HandsOutTheTextsOfOneLanguage) {
  Put("en", "hello", "Hello");
  Put("en", "basilo:role_admin", "Administrator");
  Put("fr", "hello", "Bonjour");
  // An en row overrides the default text of its tag. Tags with no en row take the defaults, and
  // the fr row does not appear.
  const Json en = Get("/api/lang?lng=en")["data"];
  EXPECT_EQ(base::json::Marshal(en),
            R"({"basilo:err_passwd_charset":"密码只允许使用0x20(空格)到0x7E(~)之间的字符",)"
            R"("basilo:err_passwd_length":"密码长度必须为6~16个字符",)"
            R"("basilo:err_passwd_strength":"密码必须包含四类字符(数字、大小写字母或其他)中的至少两类",)"
            R"("basilo:role_admin":"Administrator","count":"共%d个","hello":"Hello"})");
  // "zh_CN" is accepted as the language. "zh" has no rows of its own, so only the six default
  // texts appear.
  EXPECT_EQ(Get("/api/lang?lng=zh_CN")["data"]["hello"], "你好");
  const Json zh = Get("/api/lang?lng=zh")["data"];
  EXPECT_EQ(zh.size(), 6u);  // default texts only
  EXPECT_EQ(zh["hello"], "你好");
}

// Accept-Encoding gzip gives a compressed body, and once decompressed it is the ordinary envelope.
TEST_F(LangEndpoint, CompressesForClientsThatAcceptGzip) {
  base::http::Request r("GET", "/api/lang?lng=en");
  r.header.Set("Accept-Encoding", "gzip");
  base::http::ResponseRecorder w;
  mux_.ServeHTTP(w, r);
  ASSERT_EQ(w.header_map.Get("Content-Encoding"), "gzip");
  std::string plain;
  ASSERT_EQ(base::http::GzipDecompress(w.body, plain), nullptr);
  EXPECT_EQ(base::json::Parse(plain)["data"]["hello"], "你好");
}

// Both endpoints answer with envelope code 500 while HTTP stays 200, which Get checks.
TEST_F(LangEndpoint, DatabaseFailureIsCode500) {
  auto reports = std::make_shared<testing::Reports>();
  guardo::SetLogWriter(reports);
  sqlino::Exec(*db_, "DROP TABLE lang");
  const Json list = Get("/api/lang");
  const Json one = Get("/api/lang?lng=en");
  guardo::SetLogWriter(guardo::Stderr());
  EXPECT_EQ(list["code"], 500);
  EXPECT_EQ(one["code"], 500);
}

// A translation service on loopback that records the targets it was asked for.
class FakeTranslator {
 public:
  // Port 0 lets the system pick a free port. The constructor throws on failure because it cannot
  // return an error.
  FakeTranslator() : server_(base::http::MakeHandler([this](auto& w, auto& r) { Serve(w, r); })) {
    if (auto err = server_.Listen("127.0.0.1:0")) throw std::runtime_error(err->Error());
    if (auto err = server_.Start()) throw std::runtime_error(err->Error());
  }
  ~FakeTranslator() {
    // Released first, so no handler is left waiting on hold_ when the server shuts down.
    Release();
    server_.Shutdown();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Answers for one language ("" for the list); unset ones get envelope code 404.
  void Answer(const std::string& lng, Json env) {
    std::lock_guard lock(mu_);
    answers_[lng] = std::move(env);
  }
  // Holds every request until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until n requests arrived (false after a generous bound).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked on every wake-up from either Serve or Release.
    return cv_.wait_for(lock, 30s, [&] { return targets_.size() >= n; });
  }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    std::unique_lock lock(mu_);
    // The target is recorded and signaled before waiting on the hold, so WaitFor can see a request
    // that is still held.
    targets_.push_back(r.request_uri);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    const std::string lng = r.url.Query().Get("lng");
    auto it = answers_.find(lng);
    const Json env = it == answers_.end() ? Json{{"code", 404}, {"mesg", "no such language"}} : it->second;
    // Unlocked before writing, so a slow write does not block the other handlers or the test's
    // calls.
    lock.unlock();
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(env));
  }

  // mu_ guards targets_, answers_ and hold_. cv_ signals both new targets and the release.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::map<std::string, Json> answers_;
  bool hold_ = false;
  // Declared last, so it is destroyed before the mutex and the condition variable that its handler
  // uses.
  base::http::Server server_;
};

class Pull : public I18N {
 protected:
  void SetUp() override {
    I18N::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Start(), nullptr);
    cfg_.URL = fake_.URL();
    cfg_.App = "korv ane";
    // The pull clock starts at the epoch and moves only when a test advances now_. The app name
    // contains a space to check its encoding as "korv+ane".
    cfg_.clock = [this] { return now_; };
    fake_.Answer("", {{"code", 200}, {"data", Json::array({{{"lng", "en"}}, {{"lng", "ja"}}})}});
    fake_.Answer("en", {{"code", 200}, {"data", {{"hello", "Hello!"}, {"bye", "Bye"}}}});
    fake_.Answer("ja", {{"code", 200}, {"data", {{"hello", "こんにちは"}}}});
  }

  FakeTranslator fake_;
  TranslatorConfig cfg_;
  TranslatorConfig::Clock::time_point now_{};
};

TEST_F(Pull, EmptyLanguagePullsEveryLanguageAndReplacesItsRows) {
  Put("en", "stale", "gone after the pull");
  Put("en", "hello", "Hi");
  // An empty language first fetches the list (lng empty) and then each listed language. Each
  // pulled language's rows are replaced, so "stale" disappears and the pulled rows have def=0.
  cfg_.UpdateTranslation("");
  EXPECT_EQ(fake_.Targets(), (std::vector<std::string>{"/api/langs?app=korv+ane&dl=api&lng=",
                                                       "/api/langs?app=korv+ane&dl=api&lng=en",
                                                       "/api/langs?app=korv+ane&dl=api&lng=ja"}));
  EXPECT_EQ(Rows("lng IN ('en','ja')"),
            (std::vector<std::string>{"en|bye|Bye|0", "en|hello|Hello!|0", "ja|hello|こんにちは|0"}));
}

// The first call pulls. Within a minute of the last pull, calls are counted and only the tenth
// pulls. At 30s, nine calls pull nothing and the tenth makes two pulls. At 91s the first call
// pulls (three) and the second does not. At 152s another pulls (four).
TEST_F(Pull, WithinAMinuteOnlyEveryTenthCallPulls) {
  cfg_.UpdateTranslation("en");
  ASSERT_EQ(fake_.Targets().size(), 1u);
  now_ += 30s;
  for (int i = 0; i < 9; ++i) cfg_.UpdateTranslation("en");
  EXPECT_EQ(fake_.Targets().size(), 1u);
  cfg_.UpdateTranslation("en");  // the tenth
  EXPECT_EQ(fake_.Targets().size(), 2u);
  now_ += 61s;
  cfg_.UpdateTranslation("en");
  cfg_.UpdateTranslation("en");
  EXPECT_EQ(fake_.Targets().size(), 3u);  // the second came within a minute of the first
  now_ += 61s;
  cfg_.UpdateTranslation("en");
  EXPECT_EQ(fake_.Targets().size(), 4u);
}

TEST_F(Pull, FailuresAreReportedAndLeaveTheTable) {
  Put("en", "hello", "Hi");
  auto reports = std::make_shared<testing::Reports>();
  guardo::SetLogWriter(reports);
  // Each step advances 61s, so throttling cannot hide a failure. Only the "de" call reaches the
  // service. The other URLs are rejected for their scheme or path, or cannot be parsed, and the en
  // row stays as it was.
  cfg_.UpdateTranslation("de");  // the service answers 404
  now_ += 61s;
  for (const char* url : {"ftp://127.0.0.1:1", "http://127.0.0.1:1/sub", "http://[::1"}) {
    cfg_.URL = url;
    cfg_.UpdateTranslation("en");
    now_ += 61s;
  }
  cfg_.URL = "";
  cfg_.UpdateTranslation("en");  // no service: nothing to do
  guardo::SetLogWriter(guardo::Stderr());
  EXPECT_TRUE(reports->Has("HTTP/404 no such language")) << reports->Text();
  EXPECT_TRUE(reports->Has("Translator: 仅支持HTTP(S)协议")) << reports->Text();
  EXPECT_TRUE(reports->Has("Translator: URL只能是服务地址，不能包含路径")) << reports->Text();
  EXPECT_EQ(fake_.Targets().size(), 1u);
  EXPECT_EQ(Rows("lng='en'"), (std::vector<std::string>{"en|hello|Hi|0"}));
}

TEST_F(Pull, ACallDuringAPullReturnsAtOnce) {
  fake_.Hold();
  // The first pull is held at the service, and WaitFor ensures it is in progress before the second
  // call.
  std::thread first([&] { cfg_.UpdateTranslation("en"); });
  ASSERT_TRUE(fake_.WaitFor(1));
  cfg_.UpdateTranslation("ja");  // would block on the held request if it did not turn away
  fake_.Release();
  first.join();
  EXPECT_EQ(fake_.Targets(), (std::vector<std::string>{"/api/langs?app=korv+ane&dl=api&lng=en"}));
}

TEST_F(Pull, TheEndpointStartsAPullWithoutWaitingForIt) {
  fake_.Hold();
  // Outlives the test: the pull runs on a task of its own.
  auto* cfg = new TranslatorConfig;
  cfg->URL = fake_.URL();
  cfg->App = "app";
  restiva::detail::ResetRegistry();
  base::http::ServeMux mux;
  InstallTranslator("/api/lang", cfg, {&mux});
  base::http::Request r("GET", "/api/lang?lng=en");
  base::http::ResponseRecorder w;
  mux.ServeHTTP(w, r);  // answered while the service still holds the pull
  EXPECT_EQ(base::json::Parse(w.body)["data"]["hello"], "你好");
  ASSERT_TRUE(fake_.WaitFor(1));
  EXPECT_EQ(fake_.Targets().front(), "/api/langs?app=app&dl=api&lng=en");
  fake_.Release();
  // Polls every 10ms for up to 30s until the pulled en rows are written.
  base::testing::Eventually([&] { return Rows("lng='en'").size() >= 2; }, 30s, 10ms);
  EXPECT_EQ(Rows("lng='en'"), (std::vector<std::string>{"en|bye|Bye|0", "en|hello|Hello!|0"}));
  restiva::detail::ResetRegistry();
}

// An update the system gives no thread to is reported; the reply stands without it.
TEST_F(Pull, AnUpdateWithoutAThreadIsReportedAndTheReplyStands) {
  auto reports = std::make_shared<testing::Reports>();
  guardo::SetLogWriter(reports);
  restiva::detail::ResetRegistry();
  base::http::ServeMux mux;
  InstallTranslator("/api/lang", &cfg_, {&mux});
  base::http::Request r("GET", "/api/lang?lng=en");
  base::http::ResponseRecorder w;
  // Every thread start is refused while the request is served. The pull is logged as failed and
  // never reaches the service, yet the reply carries the stored texts.
  base::SetThreadRefusal([] { return true; });
  mux.ServeHTTP(w, r);
  base::SetThreadRefusal(nullptr);
  guardo::SetLogWriter(guardo::Stderr());
  EXPECT_EQ(base::json::Parse(w.body)["data"]["hello"], "你好");
  EXPECT_TRUE(reports->Has("UpdateTranslation(en): cannot start a thread: resource temporarily unavailable"))
      << reports->Text();
  EXPECT_TRUE(fake_.Targets().empty());
  restiva::detail::ResetRegistry();
}

}  // namespace
}  // namespace basilo
