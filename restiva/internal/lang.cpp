/*
 * Supplies request-language support: Printer formats with comma-grouped thousands,
 * ParseAcceptLanguage and its helpers turn an Accept-Language header into ICU locales ordered by
 * weight, and a process-wide registry maps language tags to message tables. MatchPreferredLanguage
 * compares the header's locales with the registered tags through an ICU LocaleMatcher kept as an
 * immutable snapshot, built on first use and rebuilt under the registry's mutex when a language is
 * registered or the preferred order changes; any failure yields kDefaultLanguage.
 */
#include "restiva/internal/lang.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include "base/ascii.h"
#include "base/snapshot.h"

namespace restiva::internal {

Printer::Printer(std::string tag) : tag_(std::move(tag)) {
  // English and Chinese, the languages a reply can take, both group by thousands with a comma.
  opts_.group_thousands = true;
  opts_.group_separator = ',';
}

// Formats with the grouping options set in the constructor; the tag plays no part here.
std::string Printer::Sprintf(std::string_view format, std::span<const base::Value> args) const {
  return base::Sprintf(opts_, format, args);
}

// Only a header that parses to exactly one language is taken: "en" gives "en", while "en, zh", "*"
// or "en;q=0" give two or zero tags and fall back to kDefaultLanguage, as do empty and malformed
// input.
PrinterPtr NewPrinter(std::string_view tag) {
  std::vector<std::string> tags;
  if (tag.empty() || !ParseAcceptLanguage(tag, tags) || tags.size() != 1)
    return std::make_shared<Printer>(std::string(kDefaultLanguage));
  return std::make_shared<Printer>(std::move(tags.front()));
}

// A null printer means plain base::Sprintf with its default options.
std::string Format(const Printer* p, std::string_view format, std::span<const base::Value> args) {
  return p ? p->Sprintf(format, args) : base::Sprintf(format, args);
}

// Pairs each English format with its zh-Hans text, built once on first call; the translations
// refer to arguments by the same positions, as in %[1]s.
const MessageTable& FrameworkMessages() {
  static const MessageTable table = {
      {"invalid content-type '%s'", "不允许内容类型为'%s'"},
      {"argument '%[1]s' is not valid (%[2]v)", "参数'%[1]s'的值非法（%[2]v）"},
      {"missing required argument '%s'", "缺少必须参数'%s'"},
      {"length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)", "参数'%[1]s'太短（%[2]d），至少应为%[3]d字节"},
      {"length (%[2]d) greater than max (%[3]d bytes) (arg: %[1]s)", "参数'%[1]s'太长（%[2]d），不能超过%[3]d字节"},
      {"length (%[2]d) less than min (%[3]d characters) (arg: %[1]s)", "参数'%[1]s'太短（%[2]d），至少应为%[3]d字符"},
      {"length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)", "参数'%[1]s'太长（%[2]d），不能超过%[3]d字符"},
      {"value (%[2]v) less than min (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"},
      {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）太大，不能超过%[3]d"},
      {"value (%[2]v) not less than max (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）应该小于%[3]d"},
      {"value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）应该大于%[3]d"},
      {"value (%[2]v) is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中"},
      {"case-insensitive text '%[2]v' is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中（不区分大小写）"},
      {"'%[2]s' does not start with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'打头"},
      {"'%[2]s' does not end with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'结尾"},
      {"'%[2]s' does not match '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）不匹配模式'%[3]s'"},
      {"contains illegal character '%[2]s' (arg: %[1]s)", "参数'%[1]s'的值包含不允许的字符'%[2]s'"},
      {"length between %[1]d~%[2]d bytes", "长度必须在%[1]d~%[2]d字节之间"},
      {"length at least %[1]d bytes", "长度不能小于%[1]d字节"},
      {"length at most %[1]d bytes", "长度不能大于%[1]d字节"},
      {"length between %[1]d~%[2]d characters", "长度必须在%[1]d~%[2]d字符之间"},
      {"length at least %[1]d characters", "长度不能小于%[1]d字符"},
      {"length at most %[1]d characters", "长度不能大于%[1]d字符"},
      {"value between %[1]v~%[2]v", "值必须在%[1]v~%[2]v之间"},
      {"value less than %v", "值必须小于%v"},
      {"value greater than %v", "值必须大于%v"},
      {"one of: %s", "下列值之一：%s"},
      {"one of: %s (case-insensitive)", "下列值之一：%s（不区分大小写）"},
      {"has prefix: %s", "以'%s'开头"},
      {"has prefix: %s (case insensitive)", "以'%s'开头（不区分大小写）"},
      {"has suffix: %s", "以'%s'结尾"},
      {"has suffix: %s (case insensitive)", "以'%s'结尾（不区分大小写）"},
      {"matches regular expression: %s", "匹配正则表达式：%s"},
      {"consists of these characters: %s", "仅包含下列字符：%s"},
      {"consists of uppercase English letters", "仅包含大写英文字母"},
      {"consists of lowercase English letters", "仅包含小写英文字母"},
      {"consists of English letters", "仅包含英文字母"},
      {"consists of English letters or digits", "仅包含英文字母和数字"},
      {"consists of digits 0-9", "仅包含数字"},
      {"consists of hexadecimal digits 0-9 and A-F", "仅包含16进制数字（0-9,A-F）"},
      {"Mock data. Backend not implemented", "这是模拟数据，后端接口未实现"},
      {"Request failed due to a technical issue. Please retry later or contact support.", "请求因技术问题失败。请稍后再试或联系支持。"},
  };
  return table;
}

namespace {

// A quality value: "q=" and a number from 0 to 1.
bool ParseWeight(std::string_view param, double& q) {
  // Blanks are allowed around the q and the '=', so "q = 0.5" passes; the number must fill the
  // rest and lie in 0..1, so "q=1.5" and "q=0.5x" fail.
  param = base::TrimBlanks(param);
  if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) return false;
  param = base::TrimBlanks(param.substr(1));
  if (param.empty() || param[0] != '=') return false;
  param = base::TrimBlanks(param.substr(1));
  if (param.empty()) return false;
  const char* end = param.data() + param.size();
  auto [p, ec] = std::from_chars(param.data(), end, q);
  return ec == std::errc() && p == end && q >= 0 && q <= 1;
}

// One tag of the header as a locale; false when the tag is ill-formed.
bool ParseTag(std::string_view tag, icu::Locale& out) {
  std::string t(tag);
  // Underscores become hyphens so "zh_CN" is read as "zh-CN"; a tag without a language subtag is
  // rejected.
  std::replace(t.begin(), t.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  out = icu::Locale::forLanguageTag(t, status);
  return U_SUCCESS(status) && !out.isBogus() && *out.getLanguage() != '\0';
}

// The header's locales in order of preference; false when it cannot be parsed.
bool ParseLocales(std::string_view header, std::vector<icu::Locale>& out) {
  struct Entry {
    icu::Locale loc;
    double q;
  };
  std::vector<Entry> entries;
  out.clear();
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view entry = base::TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty entries, as in "en,,fr", are skipped.
    if (entry.empty()) continue;
    double q = 1;
    const size_t semi = entry.find(';');
    if (semi != std::string_view::npos) {
      // One bad weight rejects the whole header, not just the entry.
      if (!ParseWeight(entry.substr(semi + 1), q)) return false;
      entry = base::TrimBlanks(entry.substr(0, semi));
    }
    if (entry == "*") continue;  // a wildcard names no language to match
    icu::Locale loc;
    if (!ParseTag(entry, loc)) return false;
    // Weight 0 means not acceptable, so such entries are dropped.
    if (q > 0) entries.push_back({std::move(loc), q});
  }
  // Equal weights keep header order: "fr;q=0.5, en, de;q=0.5" gives en, fr, de.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.q > b.q; });
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.loc));
  return true;
}

// The canonical BCP 47 form, or empty when ICU fails.
std::string TagOf(const icu::Locale& loc) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out = loc.toLanguageTag<std::string>(status);
  return U_SUCCESS(status) ? out : std::string();
}

// The supported locales and the matcher built from them are replaced together as one snapshot, so
// a reader holding the pointer keeps both alive.
struct Matcher {
  std::vector<icu::Locale> supported;
  std::unique_ptr<icu::LocaleMatcher> icu;
};

// mu guards languages and serialises matcher rebuilds; matcher is read without the lock.
struct Registry {
  std::mutex mu;
  std::map<std::string, MessageTable> languages;
  base::Snapshot<const Matcher> matcher;
};

Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    // The framework's own table, registered before any request can ask.
    reg->languages.emplace("zh-Hans", FrameworkMessages());
    return reg;
  }();
  return *r;
}

// The preferred tag comes first, then the other registered tags in map order; tags ICU cannot read
// are skipped. With no usable locale, or when building fails, icu stays null and matching falls
// back to kDefaultLanguage.
std::shared_ptr<const Matcher> BuildMatcher(const std::map<std::string, MessageTable>& langs,
                                            std::string_view preferred) {
  auto m = std::make_shared<Matcher>();
  std::vector<std::string> tags;
  if (!preferred.empty()) tags.emplace_back(preferred);
  for (const auto& [tag, _] : langs) {
    if (tag != preferred) tags.push_back(tag);
  }
  for (const auto& tag : tags) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc = icu::Locale::forLanguageTag(tag, status);
    if (U_SUCCESS(status) && !loc.isBogus()) m->supported.push_back(loc);
  }
  if (m->supported.empty()) return m;
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher::Builder builder;
  builder.setSupportedLocales(m->supported.begin(), m->supported.end());
  // Without this the matcher answers every request with the first supported language.
  builder.setNoDefaultLocale();
  m->icu = std::make_unique<icu::LocaleMatcher>(builder.build(status));
  if (U_FAILURE(status)) m->icu.reset();
  return m;
}

// A lock-free load serves the common case, and the recheck under mu keeps two first callers from
// both building. This lazy build has no preferred tag.
std::shared_ptr<const Matcher> CurrentMatcher() {
  Registry& r = TheRegistry();
  auto m = r.matcher.load();
  if (m) return m;
  std::lock_guard lock(r.mu);
  m = r.matcher.load();
  if (!m) {
    m = BuildMatcher(r.languages, {});
    r.matcher.store(m);
  }
  return m;
}

}  // namespace

bool ParseAcceptLanguage(std::string_view header, std::vector<std::string>& tags) {
  tags.clear();
  std::vector<icu::Locale> locs;
  if (!ParseLocales(header, locs)) return false;
  for (const auto& l : locs) tags.push_back(TagOf(l));
  return true;
}

std::string MatchPreferredLanguage(std::string_view accept_language) {
  std::vector<icu::Locale> desired;
  if (accept_language.empty() || !ParseLocales(accept_language, desired) || desired.empty())
    return std::string(kDefaultLanguage);
  auto m = CurrentMatcher();
  if (!m->icu) return std::string(kDefaultLanguage);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.cbegin(), desired.cend());
  // Desired locales go in weight order; with no default locale set, a null best match means
  // nothing matched and also gives kDefaultLanguage.
  const icu::Locale* best = m->icu->getBestMatch(it, status);
  if (U_FAILURE(status) || !best) return std::string(kDefaultLanguage);
  std::string out = TagOf(*best);
  return out.empty() ? std::string(kDefaultLanguage) : out;
}

namespace detail {

// A tag registered again replaces its table. The rebuild has no preferred tag, so an order set by
// updateLangaugeMatcher must be set again after later registrations.
void registerLanguage(std::string tag, MessageTable table) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.languages.insert_or_assign(std::move(tag), std::move(table));
  r.matcher.store(BuildMatcher(r.languages, {}));
}

// Puts the preferred tag first in the supported list, even when no table is registered under it.
void updateLangaugeMatcher(std::string_view preferred) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.matcher.store(BuildMatcher(r.languages, preferred));
}

}  // namespace detail
}  // namespace restiva::internal
