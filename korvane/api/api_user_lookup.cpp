/*
 * Answers GET "/api/user/lookup" with one account's description. The handler first identifies the
 * caller from the request, its token and the optional "sched" service, and checks the caller's
 * level. It then picks the account: by login ("ident") only for trusted callers, otherwise by
 * "uid" or the caller's own id. describe turns the loaded user into the reply data, with local
 * time texts and roles in the request's language.
 */
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

// The reply's seven fields; "created" and "updated" are Unix milliseconds turned into
// second-precision local texts by LocalTime, and roles are localized through ll.
restiva::Json describe(const usermgr::user& u, const basilo::Localizer& ll) {
  return restiva::Json{{"created", LocalTime(u.Created)}, {"id", u.ID}, {"login", u.Login}, {"name", u.Name},
                       {"role", basilo::RolesJson(u.Role.Values(ll))}, {"status", u.Status},
                       {"updated", LocalTime(u.Updated)}};
}

}  // namespace

void registerUserLookup(base::http::ServeMux& mux) {
  auto h =
      restiva::handler::GET(TokenParam(),
                            restiva::param::New<uint64_t>("uid")->WithHelp("用户ID"),
                            restiva::param::New<std::string>("ident")->WithHelp("用户标识（手机号/email等）"),
                            restiva::param::New<std::string>("sched")->WithHelp("调度服务标识（仅当令牌为B2S颁发时需要）"))
          ->WithHelp("根据用户ID或登录设备获取其基本信息")
          ->WithReplySpec(restiva::Reply(200), restiva::Reply(403)->WithHelp("您没有使用本API的权限"),
                          restiva::Reply(404)->WithHelp("用户不存在"))
          ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) -> restiva::Result {
            // One localizer serves both the refusal texts and the role names in describe.
            const basilo::Localizer ll = basilo::L10N(r);
            const std::string sched = restiva::arg::Get<std::string>(a, "sched");
            // A refusal from identifyCaller goes out with its own code and text, so unknown
            // services and bad tokens are answered before any level check.
            auto [caller, refused] =
                identifyCaller(callerOf(r), sched, TokenArg(a), ll);
            if (refused) return restiva::Refuse(refused->code, refused->text);
            auto [lv, err] = checkLevel(caller);
            // A level that cannot be read is answered with 500 and the failure's text.
            if (err) return restiva::Refuse(500, err->Error());
            // A caller is trusted when the request names a scheduling service, or when its level
            // is 0; only trusted callers may look up accounts other than their own.
            const bool trusted = !sched.empty() || lv.level == 0;
            const std::string ident = restiva::arg::Get<std::string>(a, "ident");
            usermgr::UserPtr u;
            // "ident" takes precedence: when both parameters are given, "uid" is never read.
            if (!ident.empty()) {
              if (!trusted) return restiva::Refuse(403, ll("no_api_auth"));
              u = usermgr::LoadByAccount(ident);
              if (!u) return restiva::Refuse(404, ll("invalid_user", ident));
            } else {
              // Without "uid" the caller describes itself, so a bare token is enough; asking for
              // one's own id needs no trust.
              const uint64_t asked = a.Has("uid") ? restiva::arg::Get<uint64_t>(a, "uid") : caller;
              if (asked != caller && !trusted) return restiva::Refuse(403, ll("no_api_auth"));
              u = usermgr::LoadUser(usermgr::AccountOf(asked));
              // An unknown id gives 404 with the id in the text, e.g. uid=4242 gives
              // "用户'4242'不存在".
              if (!u) return restiva::Refuse(404, ll("invalid_user", asked));
            }
            return restiva::Reply(200)->WithData(describe(*u, ll));
          });
  Serve(mux, "/api/user/lookup", h);
}

}  // namespace korvane
