/*
 * Serves "/api/scheduler", which gives the address of the scheduling service chosen for a user,
 * after ValidateToken. A caller may name another user's id only as an administrator. The chosen
 * address is handed to monitorScheduler. The reply also carries the configured domain prefix as
 * "upd", with trailing slashes removed.
 */
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "korvane/peers/selection.h"
#include "korvane/tasks/monitor.h"
#include "restiva/restiva.h"
#include "usermgr/usermgr.h"

namespace korvane {

void registerScheduler(base::http::ServeMux& mux) {
  auto h =
      restiva::handler::GET(TokenParam(),
                            restiva::param::New<uint64_t>("uid")->WithHelp("查询此用户ID对应的调度服务"))
          ->WithHelp("获取调度服务地址")
          ->WithReplySpec(restiva::Reply(200)->WithData(restiva::Json{{"addr", "http://10.0.0.5:8080"}, {"upd", ""}}),
                          restiva::Reply(404)->WithHelp("没有可用的调度服务"))
          ->WithActions(usermgr::ValidateToken,
                        [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) -> restiva::Result {
                          const basilo::Localizer ll = basilo::L10N(r);
                          const usermgr::UserPtr caller = usermgr::GetContextualUser(a);
                          uint64_t uid = caller->ID;
                          // Naming one's own id is allowed for anyone; only a different id needs
                          // the admin role.
                          if (a.Has("uid")) {
                            uid = restiva::arg::Get<uint64_t>(a, "uid");
                            // A binding lasts for good: only administrators place other users.
                            if (uid != caller->ID && !basilo::Role(usermgr::GetContextualUid(a)).Is(basilo::RoleAdmin))
                              return restiva::Refuse(403, ll("no_api_auth"));
                          }
                          auto [addr, refused] =
                              chooseScheduler(callerOf(r), TokenArg(a), uid, ll);
                          if (refused) return restiva::Refuse(refused->code, refused->text);
                          // Monitoring starts only after a successful choice, so a refused request
                          // adds no address.
                          monitorScheduler(addr);
                          std::string upd = config.DomainPfx;
                          while (!upd.empty() && upd.back() == '/') upd.pop_back();
                          return restiva::Reply(200)->WithData(restiva::Json{{"addr", addr}, {"upd", upd}});
                        });
  Serve(mux, "/api/scheduler", h);
}

}  // namespace korvane
