#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"
#include "usermgr/usermgr.h"

namespace korvane {

restiva::NetRangePtr safeNetRange() {
  // Read at the first request, when the configuration stands; loopback is always admitted,
  // but not a request that a proxy forwarded (from the same host too).
  return std::make_shared<const restiva::NetRange>(restiva::NetRange::Producer([] { return config.SafeNets(); }),
                                                   restiva::NetRange::DirectOnly{});
}

void registerAccess(base::http::ServeMux& mux) {
  auto h =
      restiva::handler::GET(restiva::param::New<std::string>("ident")->WithHelp("调度服务标识")->IsRequired(),
                            restiva::param::New<std::string>("token")->WithHelp("调度服务访问令牌")->IsRequired())
          ->WithHelp("获取访问令牌（仅供scheduler调用）")
          ->WithAccessControl(safeNetRange(), false)
          ->WithReplySpec(restiva::Reply(200)->WithHelp("hub访问令牌"), restiva::Reply(403)->WithHelp("未知的调度服务"))
          ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) -> restiva::Result {
            auto [uid, refused] = validateScheduler(callerOf(r), restiva::arg::Get<std::string>(a, "ident"),
                                                    restiva::arg::Get<std::string>(a, "token"), basilo::L10N(r));
            if (refused) return restiva::Refuse(refused->code, refused->text);
            // The roles are those the service vouched for: the account need not exist here.
            // Sessions belong to the account bits: a token for the hub's own user id would end
            // the session the hub calls the services with.
            if (usermgr::AccountOf(uid) == kHubUid)
              return restiva::Refuse(403, basilo::L10N(r)("no_api_auth"));
            auto [token, expire] = usermgr::IssueToken(usermgr::AccountOf(uid), usermgr::RolesOf(uid));
            (void)expire;
            return restiva::Reply(200)->WithData(token);
          });
  Serve(mux, "/api/access", h);
}

}  // namespace korvane
