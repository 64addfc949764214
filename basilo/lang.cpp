/*
 * Serves localized message texts from one database table. InitI18N records the database and table
 * in a snapshot and seeds default rows. L10N picks the request's language and returns a Localizer
 * that reads through a process-wide TTL cache whose loader queries the table. The language
 * endpoint reads the table directly and, given a TranslatorConfig, starts a background pull that
 * fetches texts from a translation service and replaces one language's rows in a transaction.
 * CurrentStore raises until InitI18N has stored a database and a table name, so lookups and
 * endpoint reads fail until it has run.
 */
#include "basilo/lang.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <unicode/locid.h>

#include "base/ascii.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/snapshot.h"
#include "base/status.h"
#include "base/thread.h"
#include "guardo/guardo.h"
#include "keepo/ttl.h"
#include "restiva/restiva.h"
#include "basilo/basilo.h"

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kTextLifetime = std::chrono::hours(1);
constexpr auto kExpiryEvery = std::chrono::minutes(1);
// Once this gap has passed since the last pull, the next call pulls at once; within it, only every
// kCallsPerPullWithinGap-th call pulls.
constexpr auto kMinPullGap = std::chrono::seconds(60);
constexpr int32_t kCallsPerPullWithinGap = 10;

constexpr std::string_view kDefaultCode = "zh-Hans";

// The library's own texts, stored under "zh-Hans" by every InitI18N.
const Texts& BuiltinTexts() {
  // Inserted under 'zh-Hans' with def 1, so for every language they serve as fallback default
  // texts.
  static const Texts texts = {
      {"basilo:role_admin", "管理员"},
      {"basilo:err_passwd_length", "密码长度必须为6~16个字符"},
      {"basilo:err_passwd_charset", "密码只允许使用0x20(空格)到0x7E(~)之间的字符"},
      {"basilo:err_passwd_strength", "密码必须包含四类字符(数字、大小写字母或其他)中的至少两类"},
  };
  return texts;
}

// Written by InitI18N during start-up, read by every lookup and by the endpoint.
struct Store {
  std::shared_ptr<sqlino::DB> db;
  std::string table;
};
// Readers take a shared_ptr to a whole Store, so a database and table read together stay a
// matching pair even if InitI18N runs again.
base::Snapshot<const Store> g_store;

std::shared_ptr<const Store> CurrentStore() {
  auto s = g_store.load();
  // An empty table name also counts as not set up, because every query is built from it.
  if (!s || !s->db || s->table.empty()) guardo::Raise("L10N: the translation table is not set up (InitI18N)");
  return s;
}

std::string TableName() {
  auto s = g_store.load();
  // Unlike CurrentStore this does not raise: with no table set, RequestLang skips the query and
  // cookie and goes straight to the header.
  return s ? s->table : std::string();
}

// Kept as raw ticks so it fits in an atomic; the cache clock adds it to now().
std::atomic<Clock::rep> g_clock_offset{0};

// The lookup behind a cache miss: the language's own text, else the last default read, else
// the tag. A failure stores nothing, so the next lookup tries again.
std::optional<std::string> LoadText(const std::string& key, Clock::duration&) {
  std::optional<std::string> out;
  guardo::Catch([&] {
    auto store = CurrentStore();
    // Keys are 'code:tag' as built by Bind, split at the first colon, so 'en:basilo:role_admin'
    // gives code 'en' and tag 'basilo:role_admin'.
    const size_t colon = key.find(':');
    const std::string code = key.substr(0, colon);
    const std::string tag = colon == std::string::npos ? std::string() : key.substr(colon + 1);
    sqlino::Rows rows = sqlino::Query(*store->db, "SELECT lng,txt FROM " + store->table + " WHERE tag=? AND (lng=? OR def=1)",
                                      tag, code);
    std::string text;
    // The query sets no row order; the loop stops at the language's own row, so text ends as that
    // row's text, else as the last default row scanned.
    while (rows.Next()) {
      std::string lng;
      rows.Scan(lng, text);
      if (lng == code) break;
    }
    // No row, or an empty stored text, falls back to the tag itself.
    out = text.empty() ? tag : text;
  });
  return out;
}

keepo::TtlCache<std::string, std::string>& TextCache() {
  // Lives, with its expiry task, until the process ends.
  static auto* cache = new keepo::TtlCache<std::string, std::string>({
      .lifetime = kTextLifetime,
      .capacity = 0,
      .loader = LoadText,
      .expiry_every = kExpiryEvery,
      .clock = [] { return Clock::now() + Clock::duration(g_clock_offset.load()); },
  });
  return *cache;
}

Localizer Bind(std::string code) {
  // Make sure the cache and its expiry task exist before the first request needs them.
  TextCache();
  // The code is captured by value, so the Localizer stays usable after the request it came from is
  // gone.
  return Localizer([code = std::move(code)](std::string_view tag, std::span<const base::Value> args) -> std::string {
    std::string key = code;
    key += ':';
    key += tag;
    std::optional<std::string> text = TextCache().Get(key);
    // A failed load caches nothing, so the caller gets 'l10n:' plus the tag and the next call
    // retries the table.
    if (!text) return "l10n:" + std::string(tag);
    // Without arguments the text is returned untouched, so a '%' in it is not read as a format
    // directive.
    if (args.empty()) return std::move(*text);
    return base::Sprintf(*text, args);
  });
}

std::string CodeOf(std::string_view accept_language) {
  std::vector<std::string> tags;
  // Only the first tag that ParseAcceptLanguage returns is used; an empty or unparsable header
  // gives 'zh-Hans'.
  if (accept_language.empty() || !restiva::ParseAcceptLanguage(accept_language, tags) || tags.empty())
    return std::string(kDefaultCode);
  // parseLang narrows the tag to one of four codes, for example 'en-US' to 'en' and 'fr' to 'zh'.
  return detail::parseLang(tags.front()).first;
}

// Tag -> text of one language: its own rows first, the first default row read for the rest.
Json getLang(const std::string& lng) {
  auto store = CurrentStore();
  sqlino::Rows rows = sqlino::Query(*store->db, "SELECT lng,tag,txt FROM " + store->table + " WHERE lng=? OR def=1", lng);
  std::map<std::string, std::string> texts;
  while (rows.Next()) {
    std::string row_lng, tag, txt;
    rows.Scan(row_lng, tag, txt);
    // A row of the language always overwrites, while a default row is skipped once its tag is
    // present; a default read first is thus replaced by the language's own row.
    if (row_lng != lng && texts.count(tag)) continue;
    texts[tag] = std::move(txt);
  }
  Json out = Json::object();
  for (auto& [tag, txt] : texts) out[tag] = std::move(txt);
  return out;
}

// The stored languages by code, the request's one marked as default.
Json getLangs(const base::http::Request& r) {
  const std::string code = RequestLang(r);
  auto store = CurrentStore();
  sqlino::Rows rows = sqlino::Query(*store->db, "SELECT DISTINCT lng FROM " + store->table);
  struct Entry {
    std::string lng;
    std::string name;
    bool def;
  };
  std::vector<Entry> list;
  while (rows.Next()) {
    std::string stored;
    rows.Scan(stored);
    // Stored codes pass through parseLang, so several stored codes can produce the same entry, as
    // 'en-US' and 'en' both list as 'en'.
    auto [lng, name] = detail::parseLang(stored);
    const bool def = lng == code;
    list.push_back({std::move(lng), std::move(name), def});
  }
  // Stable, so entries with equal codes keep the order the database returned them in.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.lng < b.lng; });
  // With no exact match, the first entry in code order that is a prefix of the request's code, or
  // has it as a prefix, is marked: a request for 'zh-Hans' with only 'zh' stored marks 'zh'.
  if (std::none_of(list.begin(), list.end(), [](const Entry& e) { return e.def; })) {
    for (Entry& e : list) {
      if (e.lng.starts_with(code) || code.starts_with(e.lng)) {
        e.def = true;
        break;
      }
    }
  }
  Json out = Json::array();
  // 'default' is written as the number 1 or 0, not as a JSON boolean.
  for (const Entry& e : list) out.push_back(Json{{"default", e.def ? 1 : 0}, {"lng", e.lng}, {"name", e.name}});
  return out;
}

restiva::Result handleLang(TranslatorConfig* config, restiva::arg::Args& a, base::http::Request& r) {
  const std::string lng = restiva::arg::Get<std::string>(a, "lng");
  if (config) {
    // The reply does not wait for the update, nor fail with it.
    if (base::Error refused = base::Go([config, lng] { config->UpdateTranslation(lng); }))
      guardo::Log("UpdateTranslation(%s): %v", lng, refused);
  }
  // An empty lng lists the languages; otherwise the texts of that one language are read from the
  // table, bypassing the cache.
  return restiva::Reply(200)->WithData(lng.empty() ? getLangs(r) : getLang(lng));
}

// GET with the system's reply envelope: the data of a 200 envelope, else the failure raised
// (a peer's envelope with another code travels as that Reply).
Json FetchEnvelopeData(const std::string& url) {
  Json data;
  if (restiva::ReplyPtr failed = ExecRestivaRequest(PeerRequest("GET", url), &data)) guardo::Raise(failed);
  return data;
}

}  // namespace

base::Error InitI18N(std::shared_ptr<sqlino::DB> db, std::string table, std::string_view lang, const Texts& defaults) {
  // Stored before any check, so even a null db replaces the previous store, and later lookups then
  // fail in CurrentStore.
  g_store.store(std::make_shared<const Store>(Store{db, table}));
  return guardo::Catch([&] {
    if (!db) guardo::Raise("InitI18N: no database");
    sqlino::Exec(*db, "CREATE TABLE IF NOT EXISTS " + table +
                          " (\n"
                          "  lng varchar(8) NOT NULL COMMENT '语言标识',\n"
                          "  tag varchar(32) NOT NULL COMMENT '信息标识',\n"
                          "  txt varchar(1024) NOT NULL COMMENT '文字内容',\n"
                          "  def tinyint NOT NULL DEFAULT 0 COMMENT '是否为默认语言',\n"
                          "  created datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
                          "  updated datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),\n"
                          "  PRIMARY KEY (tag,lng)\n"
                          ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='语言定义'");
    // Caller defaults go in before the built-in texts, so when lang is 'zh-Hans' and a default
    // reuses a built-in tag, the caller's text is kept and the later insert is ignored.
    sqlino::Stmt insert = sqlino::Prepare(*db, "INSERT IGNORE INTO " + table + " (lng,tag,txt,def) VALUES (?,?,?,?)");
    for (const auto& [tag, text] : defaults) insert.Exec({std::string(lang), tag, text, 1});
    for (const auto& [tag, text] : BuiltinTexts()) insert.Exec({std::string(kDefaultCode), tag, text, 1});
  });
}

std::string RequestLang(const base::http::Request& r) {
  const std::string name = TableName();
  std::string text;
  if (!name.empty()) {
    // The parameter and the cookie share the table's name: a table 'lang' is read from '?lang=en'
    // or from a cookie 'lang'.
    text = r.url.Query().Get(name);
    if (text.empty()) {
      base::http::Cookie c;
      if (r.GetCookie(name, c)) text = c.value;
    }
  }
  if (text.empty()) text = r.header.Get("Accept-Language");
  // Every source is parsed as an Accept-Language value, so a plain 'en' works as well as a
  // weighted list.
  return CodeOf(text);
}

std::string RequestLang(std::string_view accept_language) { return CodeOf(accept_language); }

Localizer L10N(const base::http::Request& r) { return Bind(RequestLang(r)); }
Localizer L10N(std::string_view accept_language) { return Bind(RequestLang(accept_language)); }

void InstallTranslator(const std::string& path, TranslatorConfig* config,
                       const std::vector<base::http::ServeMux*>& routers) {
  auto h = restiva::handler::GET(restiva::param::New<std::string>("lng")->WithHelp("语言标识"))
               ->WithHelp("获取语言列表或指定语言的资源包")
               ->WithActions([config](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                 return handleLang(config, a, r);
               });
  restiva::Register(restiva::api::New(path)->WithHandlers(h)->EnableGZIP(), routers);
}

void TranslatorConfig::UpdateTranslation(const std::string& lng) {
  // calls_ and last_ are read and written only while this lock is held.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (URL.empty()) return;
  // Within the gap each call raises calls_, and the tenth call since the last pull goes through:
  // 30 seconds after a pull, calls 1 to 9 return and call 10 pulls.
  if (last_ && Now() - *last_ < kMinPullGap) {
    if (++calls_ < kCallsPerPullWithinGap) return;
  }
  guardo::Catch([&] {
    // A named language is fetched and replaced on its own.
    if (!lng.empty()) {
      Json texts;
      queryLindoro(lng, texts);
      detail::updateLang(lng, texts);
      return;
    }
    Json langs;
    queryLindoro("", langs);
    if (!langs.is_array()) guardo::Raise("Translator: the language list is not a list");
    // Languages are fetched and written one after another; a bad record raises and stops the rest,
    // while languages already written stay committed.
    for (const Json& rec : langs) {
      const Json* l = rec.is_object() && rec.contains("lng") ? &rec["lng"] : nullptr;
      if (!l || !l->is_string() || l->get_ref<const std::string&>().empty())
        guardo::Raise("Translator: a language record without 'lng'");
      const std::string one = l->get<std::string>();
      Json texts;
      queryLindoro(one, texts);
      detail::updateLang(one, texts);
    }
  });
  // Reset after a failure as well, so a failing service is also asked no more often than the gap
  // allows.
  calls_ = 0;
  last_ = Now();
}

void TranslatorConfig::queryLindoro(const std::string& lng, Json& out) const {
  base::http::URL u;
  if (base::Error err = base::http::ParseURL(URL, u)) guardo::Raise(err);
  const std::string scheme = base::ASCIILower(u.scheme);
  if (scheme != "http" && scheme != "https") guardo::Raise("Translator: 仅支持HTTP(S)协议");
  // A base URL with any path is refused, because the request path is always set to '/api/langs'.
  if (!u.path.empty() || !u.raw_path.empty()) guardo::Raise("Translator: URL只能是服务地址，不能包含路径");
  u.path = "/api/langs";
  u.raw_path.clear();
  // Both values are query-escaped; an empty lng leaves 'lng=' empty, which is how the language
  // list is requested.
  u.raw_query = "app=" + base::http::QueryEscape(App) + "&dl=api&lng=" + base::http::QueryEscape(lng);
  out = FetchEnvelopeData(u.String());
}

namespace detail {

std::pair<std::string, std::string> parseLang(std::string_view text) {
  std::string t(text);
  // Underscores become hyphens, so 'zh_CN' is read as the tag 'zh-CN'.
  std::replace(t.begin(), t.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  // The tag's own form replaces deprecated and legacy subtags ("iw", "zh-guoyu", "zh-cmn-Hans"
  // as "cmn-Hans"). Locale::canonicalize is not used: it also folds macro-languages (cmn into zh).
  icu::Locale loc = icu::Locale::forLanguageTag(t, status);
  std::string tag;
  if (U_SUCCESS(status) && !loc.isBogus()) tag = loc.toLanguageTag<std::string>(status);
  // An empty text is also treated as unrecognized and logged.
  if (U_FAILURE(status) || loc.isBogus() || t.empty()) {
    guardo::Log("parseLang: unrecognized language '%s'", std::string(text));
    return {"zh", "中文"};
  }
  if (tag == "zh") return {"zh", "中文"};
  if (tag == "zh-Hans") return {"zh-Hans", "简体中文"};
  if (tag == "zh-Hant") return {"zh-Hant", "繁体中文"};
  // Only exact 'zh', 'zh-Hans', 'zh-Hant' and any 'en' tag are kept: 'zh-CN' and 'zh-TW' both fall
  // to 'zh', and 'en-GB' becomes 'en'.
  if (tag == "en" || tag.starts_with("en-")) return {"en", "English"};
  return {"zh", "中文"};
}

void updateLang(const std::string& lng, const Json& texts) {
  if (!texts.is_object()) guardo::Raise("Translator: the texts of '" + lng + "' are not a map");
  // Every value is checked before the transaction starts, so a map with a non-text value changes
  // no rows.
  for (const auto& [tag, text] : texts.items()) {
    if (!text.is_string()) guardo::Raise("Translator: the text of '" + tag + "' is not a text");
  }
  auto store = CurrentStore();
  sqlino::Begin(*store->db, [&](sqlino::Tx& tx) {
    // The language's rows are deleted first, so tags missing from texts disappear, and the new
    // rows take the column default for def.
    sqlino::Exec(tx, "DELETE FROM " + store->table + " WHERE lng=?", lng);
    sqlino::Stmt insert =
        sqlino::Prepare(tx, "INSERT INTO " + store->table + "(lng,tag,txt) VALUES (?,?,?) ON DUPLICATE KEY UPDATE txt=?");
    for (const auto& [tag, text] : texts.items()) {
      const std::string& s = text.get_ref<const std::string&>();
      insert.Exec({lng, tag, s, s});
    }
  });
}

// Moves the cache clock forward, so tests can expire entries without waiting.
void AdvanceL10NClock(std::chrono::steady_clock::duration d) { g_clock_offset.fetch_add(d.count()); }

void ResetL10NCache() {
  // Matches every entry, so the whole cache is emptied.
  TextCache().DeleteIf([](const std::string&, const std::string&) { return true; });
}

}  // namespace detail
}  // namespace basilo
