/*
 * Paging for list endpoints. Params declares the page, limit, sort and desc request parameters
 * from a Pager's settings, and GetPager rebuilds a Pager from the parsed arguments, computing the
 * row offset. Query derives a COUNT statement from a plain SELECT, and if any rows exist it runs
 * the SELECT again with ORDER BY, LIMIT and OFFSET appended. The helpers in detail read decimal or
 * 0x-prefixed integers and build the error texts used by integer conversion.
 */
#include "basilo/pager.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "basilo/text.h"

namespace basilo {
namespace {

namespace param = restiva::param;

constexpr int64_t kDefaultLimit = 20;

const RE2& StatementPattern() {
  // Case-insensitive, and '.' matches newlines. The lazy field list ends at the first whitespace
  // followed by FROM, and everything from there on is captured whole.
  static const RE2 re(R"((?is)^SELECT\s+(DISTINCT\s+)?(.+?)\s+(FROM\s+.+)$)");
  return re;
}

std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Always yields at least one element: "" gives {""}, and "a,,b" keeps the empty middle.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::string JoinComma(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += keys[i];
  }
  return out;
}

}  // namespace

// Only NewPager sets the default of 20 rows. A Pager from GetPager takes its limit from the
// arguments.
Pager NewPager() {
  Pager p;
  p.limit_ = kDefaultLimit;
  return p;
}

Pager& Pager::WithSortKeys(std::vector<std::string> keys) {
  keys_ = std::move(keys);
  return *this;
}

Pager& Pager::WithSortFunc(SortFunc f) {
  sfunc_ = std::move(f);
  return *this;
}

Pager& Pager::WithOrderDesc(bool b) {
  desc_ = b;
  return *this;
}

std::vector<param::ParamPtr> Pager::Params() const {
  std::vector<param::ParamPtr> out;
  out.push_back(param::New<int64_t>("page")
                    ->WithDefault(1)
                    ->WithCheckers({param::ValueGreaterThan<int64_t>(0)->WithHelp("最小为1的整数")})
                    ->WithHelp("返回的页码"));
  out.push_back(param::New<int64_t>("limit")
                    ->WithDefault(limit_)
                    ->WithCheckers({param::ValueBetween<int64_t>(1, 1000)->WithHelp("1~1000之间的整数")})
                    ->WithHelp("每页返回条数"));
  if (keys_.empty()) return out;
  // The first key is the default sort. "sort.keys" carries the key list through the arguments, so
  // GetPager can rebuild keys_ without the original Pager.
  out.push_back(
      param::New<std::string>("sort")->WithDefault(keys_.front())->WithCheckers({param::ValueIsOneOf(keys_)})->WithHelp("排序字段名"));
  auto desc = param::New<bool>("desc")->WithHelp("是否逆序排序");
  // desc gets a default only when one was set, so GetPager's Has check can tell a missing value
  // from false.
  if (desc_) desc->WithDefault(*desc_);
  out.push_back(desc);
  out.push_back(param::New<std::string>("sort.keys")->WithDefault(JoinComma(keys_)));
  return out;
}

Pager GetPager(const restiva::arg::Args& args) {
  Pager p;
  p.sort_ = restiva::arg::Get<std::string>(args, "sort");
  p.limit_ = restiva::arg::Get<int64_t>(args, "limit");
  if (!p.sort_.empty()) p.keys_ = SplitComma(restiva::arg::Get<std::string>(args, "sort.keys"));
  if (args.Has("desc")) p.desc_ = restiva::arg::Get<bool>(args, "desc");
  const int64_t page = restiva::arg::Get<int64_t>(args, "page");
  // The offset is (page - 1) * limit, for example page 3 with limit 20 gives 40.
  if (p.limit_ > 0 && page > 0) {
    // A page beyond every row: the offset stops at the largest value instead of wrapping.
    const int64_t before = page - 1;
    p.offset_ = before > std::numeric_limits<int64_t>::max() / p.limit_ ? std::numeric_limits<int64_t>::max() : before * p.limit_;
  }
  return p;
}

std::pair<std::string, bool> Pager::Sort() const {
  // The key goes into the statement as it is: the checker of "sort" lets only declared keys by.
  if (sort_.empty()) return {"", false};
  // With no sort function the direction defaults to ascending. A sort function receives the
  // optional direction unchanged and may rewrite both the key and the direction.
  if (!sfunc_) return {sort_, desc_.value_or(false)};
  return sfunc_(sort_, desc_);
}

namespace detail {

// A count expression wins over everything else. With GROUP BY, the statement is wrapped in a
// subquery, because a plain COUNT would give one count per group. "SELECT DISTINCT a FROM t" gives
// "SELECT COUNT(DISTINCT a) FROM t".
std::pair<std::string, base::Error> CountStatement(std::string_view statement, const std::string& count_expr) {
  std::string distinct, fields, from;
  const std::string_view trimmed = TrimSpace(statement);
  if (!RE2::FullMatch(trimmed, StatementPattern(), &distinct, &fields, &from))
    return {"", base::NewError("Pager.Query: unsupported SQL statement")};
  distinct = ASCIIUpper(TrimSpace(distinct));
  fields = std::string(TrimSpace(fields));
  const std::string rest = " " + std::string(TrimSpace(from));
  if (!count_expr.empty()) return {"SELECT COUNT(" + count_expr + ")" + rest, nullptr};
  if (ASCIIUpper(rest).find("GROUP BY") != std::string::npos)
    return {"SELECT COUNT(*) FROM (" + std::string(statement) + ") t", nullptr};
  if (distinct == "DISTINCT") return {"SELECT COUNT(DISTINCT " + fields + ")" + rest, nullptr};
  return {"SELECT COUNT(*)" + rest, nullptr};
}

std::pair<int64_t, base::Error> ParseAnyInt(std::string_view text) {
  // "0x10" is read in base 16 and gives 16. Other texts are read as decimal, and a parse error
  // returns 0 with the error.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  auto [v, err] = hex ? base::ParseInt(text.substr(2), 16, 64) : base::ParseInt(text, 10, 64);
  if (err) return {0, err};
  return {v, nullptr};
}

base::Error AnyIntCastError(std::string_view from, std::string_view to) {
  return base::NewError("anyInt: cannot cast '" + std::string(from) + "' into '" + std::string(to) + "'");
}

base::Error AnyIntRangeError(double v, std::string_view to) {
  return base::NewError(base::Sprintf("anyInt: %v is out of range for '%s'", {v, std::string(to)}));
}

}  // namespace detail

std::optional<sqlino::Rows> Pager::Query(sqlino::Operator& op, std::string_view statement, const sqlino::Args& args) {
  auto [count, err] = detail::CountStatement(statement, count_);
  if (err) guardo::Raise(err);
  const auto [order, desc] = Sort();
  // The count runs first with the caller's arguments. A total of zero returns nullopt, and the
  // page query is never run.
  sqlino::Scan(sqlino::Row(sqlino::Query(op, count, args)), total_);
  if (total_ == 0) return std::nullopt;

  std::string page(statement);
  sqlino::Args page_args = args;
  if (!order.empty()) {
    page += " ORDER BY " + order;
    if (desc) page += " DESC";
  }
  // The limit and offset are bound as arguments after the caller's arguments, matching the
  // placeholders appended last.
  if (limit_ > 0) {
    page += " LIMIT ? OFFSET ?";
    page_args.emplace_back(limit_);
    page_args.emplace_back(offset_);
  }
  return sqlino::Query(op, page, page_args);
}

}  // namespace basilo
