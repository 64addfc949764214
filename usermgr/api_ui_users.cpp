// The console's user administration: paged list, create or edit, delete.
#include "base/ascii.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "basilo/pager.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Splits on every comma and keeps empty pieces: "a,,b" gives {"a","","b"}, and "" gives one empty
// string, so callers always see at least one item.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Parses base 10 into 64 bits. Any parse error, for "" or "-3" among others, yields 0.
uint64_t parseUintOrZero(std::string_view s) {
  auto [v, err] = base::ParseUint(s, 10, 64);
  return err ? 0 : v;
}

// A filter item as a 64-bit mask: role values reach bit 63, past the signed range, and a
// negative item keeps its two's-complement bits. No number: 0.
uint64_t roleFilterItem(std::string_view s) {
  // Example: "-1" fails ParseUint, then ParseInt gives -1, which is returned with all 64 bits set.
  if (auto [u, err] = base::ParseUint(s, 10, 64); !err) return u;
  auto [v, err] = base::ParseInt(s, 10, 64);
  return err ? 0 : uint64_t(v);
}

restiva::Result handleUiUsersGet(restiva::arg::Args& args, base::http::Request& r) {
  Query q;
  if (args.Has("id")) q.ID = restiva::arg::Get<std::string>(args, "id");
  // The keyword gets SQL's any-run wildcard % on both sides, so it may match anywhere inside the
  // stored value.
  if (args.Has("query")) q.Keyword = "%" + restiva::arg::Get<std::string>(args, "query") + "%";
  uint64_t roles = 0;
  // Filter items are ORed into one mask. An empty roles argument yields one empty item, which
  // parses as 0 and adds nothing.
  for (const std::string& item : splitCommas(restiva::arg::Get<std::string>(args, "roles"))) roles |= roleFilterItem(item);
  // The account-id bits are cleared, so an item of "-1", every bit set, filters on every role bit
  // but none of kAccountIdBits.
  q.Role = Role(roles & ~kAccountIdBits);
  auto [conds, vals] = q.Compile();
  std::string stmt = "SELECT * FROM _um_users";
  // The first condition opens with WHERE and each later one joins with AND. With no conditions,
  // the statement selects every row.
  for (size_t i = 0; i < conds.size(); ++i) stmt += (i == 0 ? " WHERE " : " AND ") + conds[i];

  basilo::Pager pg = basilo::GetPager(args);
  // The pager adds paging to stmt. When it yields no rows, the list stays empty, while total still
  // comes from the pager.
  std::optional<sqlino::Rows> rows = pg.Query(DB(), stmt, vals);
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  UserPtr caller = GetContextualUser(args);
  Json list = Json::array();
  if (rows) {
    for (const sqlino::Record& rec : sqlino::FetchRows(*rows)) {
      const uint64_t id = rec.Uint("id");
      // The id and status are sent as decimal strings. self is 1 only on the row of the requesting
      // account.
      list.push_back(Json{{"id", std::to_string(id)},
                          {"login", rec.Str("login")},
                          {"name", rec.Str("name")},
                          {"role", basilo::RolesJson(Role(rec.Uint("role")).Values(ll))},
                          {"status", std::to_string(rec.Int("status"))},
                          {"self", caller && caller->ID == id ? 1 : 0}});
    }
  }
  return restiva::Reply(200)->WithData(Json{{"total", pg.Total()}, {"list", std::move(list)}});
}

restiva::Result handleUiUsersPost(restiva::arg::Args& args, base::http::Request& r) {
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  const uint64_t uid = GetContextualUid(args);
  Props props;
  // An id of 0, or one that does not parse, leaves id out of props, so SetUser receives no target
  // id.
  const uint64_t id = parseUintOrZero(restiva::arg::Get<std::string>(args, "id"));
  if (id != 0) props.insert(props.end(), {"id", id});
  if (args.Has("status")) {
    // Only a status change on one's own account is refused here. Name, login or password edits of
    // oneself pass this point.
    if (id == AccountOf(uid)) return restiva::Refuse(403, ll("um:no_suicide"));
    props.insert(props.end(), {"status", restiva::arg::Get<uint64_t>(args, "status")});
  }
  const std::string roles = std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(args, "roles")));
  if (!roles.empty()) {
    std::vector<uint64_t> defined;
    // Each item must equal a defined role value exactly. With defined values 4 and 8, "4, 8" gives
    // mask 12, while "12" answers 400 because 12 is not itself defined.
    for (const auto& ri : basilo::AllRoles()) defined.push_back(uint64_t(ri.Role));
    uint64_t mask = 0;
    for (const std::string& raw : splitCommas(roles)) {
      const std::string item = std::string(base::TrimASCIISpace(raw));
      // A roles text made only of commas and spaces skips every item and still stores role 0.
      if (item.empty()) continue;
      auto [v, err] = base::ParseUint(item, 10, 64);
      // A non-numeric item is raised as an error rather than refused with 400.
      if (err) guardo::Raise(err);
      if (std::find(defined.begin(), defined.end(), v) == defined.end())
        return restiva::Refuse(400, ll("um:invalid_role", v));
      mask |= v;
    }
    props.insert(props.end(), {"role", mask});
  }
  // Each argument maps to its prop key, with "pass" stored as "passwd". A value that is empty
  // after trimming adds nothing to props.
  for (auto [arg, key] : {std::pair{"name", "name"}, {"pass", "passwd"}, {"login", "login"}}) {
    const std::string v = std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(args, arg)));
    if (!v.empty()) props.insert(props.end(), {key, v});
  }
  auto [m, err] = SetUser(uid, props);
  // ParseProp errors stem from the request's values and answer 400. Any other error from SetUser
  // answers 500.
  if (err) return restiva::Refuse(IsParseProp(err) ? 400 : 500, err->Error());
  // The record handed over is the map that SetUser returned, not an operation record built here.
  detail::HandOver(args, r, {std::move(m)});
  return restiva::Reply(200);
}

restiva::Result handleUiUsersDelete(restiva::arg::Args& args, base::http::Request& r) {
  UserPtr u = LoadUser(restiva::arg::Get<uint64_t>(args, "id"));
  // An id with no account answers 200 and hands over no record, so a second delete of the same id
  // looks like the first.
  if (!u) return restiva::Reply(200);
  Json rec = detail::OpRecord(*u, "删除用户：账号=");
  UserPtr caller = GetContextualUser(args);
  restiva::Result out;
  // Self-deletion is refused before DelUser runs. When there is no contextual caller, DelUser is
  // called with actor 0.
  if (caller && caller->ID == u->ID) {
    rec["result"] = "fail";
    rec["reason"] = "禁止本人进行此操作";
    out = restiva::Refuse(403, detail::RequestLocalizer(r)("um:no_suicide"));
  } else if (base::Error err = DelUser(caller ? caller->ID : 0, u->ID)) {
    rec["result"] = "fail";
    rec["reason"] = err->Error();
    guardo::Log("delete of account %v: %v", u->ID, err->Error());
    // A failed deletion must not look like one that worked.
    out = restiva::Refuse(500, err->Error());
  } else {
    rec["result"] = "success";
    out = restiva::Reply(200);
  }
  // Once the account was found, each of the three outcomes hands over exactly one record.
  detail::HandOver(args, r, {std::move(rec)});
  return out;
}

}  // namespace

void ApiUiUsers(const std::string& path, const Routers& routers) {
  std::vector<restiva::param::ParamPtr> get_params = {
      TokenParam(), restiva::param::New<std::string>("id")->WithHelp("用户id"),
      restiva::param::New<std::string>("query")->WithHelp("模糊查询条件,姓名或手机号"),
      restiva::param::New<std::string>("roles")->WithHelp("角色ID,CSV格式")};
  // A fresh pager's parameters are appended so the request may carry them, for GetPager to read in
  // handleUiUsersGet.
  for (auto& p : basilo::NewPager().Params()) get_params.push_back(p);
  // All three handlers run ValidateToken and then require the administrator role before their own
  // code.
  auto get = restiva::handler::New("GET")
                 ->WithParams(get_params)
                 ->WithHelp("获取用户列表")
                 ->WithTags(detail::Tags())
                 ->WithReplySpec(restiva::Reply(200)->WithData(
                     Json{{"total", 1},
                          {"list", Json::array({Json{{"id", "1"},
                                                     {"login", "13800138000"},
                                                     {"name", "管理员"},
                                                     {"role", detail::AdminRolesExample()},
                                                     {"status", "0"},
                                                     {"self", 1}}})}}))
                 ->WithActions(ValidateToken, RoleIs({basilo::RoleAdmin}),
                               [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                                 return handleUiUsersGet(a, r);
                               });
  auto post = restiva::handler::POST(
                  TokenParam(), restiva::param::New<std::string>("id")->WithHelp("用户id"),
                  restiva::param::New<std::string>("login")->WithHelp("手机号"),
                  restiva::param::New<std::string>("name")->WithHelp("姓名"),
                  restiva::param::New<std::string>("roles")->WithHelp("角色ID,CSV格式"),
                  restiva::param::New<std::string>("pass")->WithHelp("密码"),
                  restiva::param::New<uint64_t>("status")->WithHelp("状态：1=禁用，0=启用")->WithCheckers(
                      {restiva::param::ValueIsOneOf<uint64_t>({0, 1})->WithHelp("可选值：0、1")}))
                  ->WithHelp("增加用户或编辑用户信息")
                  ->WithTags(detail::Tags())
                  ->WithReplySpec(restiva::Reply(400)->WithHelp("角色不能为空"), restiva::Reply(200))
                  ->WithActions(ValidateToken, RoleIs({basilo::RoleAdmin}),
                                [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                                  return handleUiUsersPost(a, r);
                                });
  auto del = restiva::handler::DELETE(TokenParam(), restiva::param::New<uint64_t>("id")->WithHelp("用户id")->IsRequired())
                 ->WithHelp("删除用户")
                 ->WithTags(detail::Tags())
                 ->WithReplySpec(restiva::Reply(200))
                 ->WithActions(ValidateToken, RoleIs({basilo::RoleAdmin}),
                               [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                                 return handleUiUsersDelete(a, r);
                               });
  restiva::Register(restiva::api::New(path)->WithHandlers(get, post, del), routers);
}

}  // namespace usermgr
