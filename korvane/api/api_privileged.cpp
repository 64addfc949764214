/*
 * Serves "/api/privileged". It resolves the token's owner, from the hub's own token or, with
 * "sched", from a token issued by that scheduling service. It then answers with the owner's id and
 * privilege level.
 */
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"

namespace korvane {

void registerPrivileged(base::http::ServeMux& mux) {
  auto h =
      restiva::handler::GET(TokenParam(),
                            restiva::param::New<std::string>("sched")->WithHelp("调度服务标识（仅当令牌为B2S颁发时需要）"))
          ->WithHelp("检查指定令牌是否为超级管理员")
          ->WithReplySpec(restiva::Reply(200)->WithData(restiva::Json{{"id", 1}, {"level", 0}}))
          ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) -> restiva::Result {
            // identifyCaller gives either a user id or a refusal; the refusal's code and text are
            // passed on as they are.
            auto [uid, refused] = identifyCaller(callerOf(r), restiva::arg::Get<std::string>(a, "sched"),
                                                 TokenArg(a), basilo::L10N(r));
            if (refused) return restiva::Refuse(refused->code, refused->text);
            auto [lv, err] = checkLevel(uid);
            // A failure to read the level is answered as 500 with the error text, not as a
            // refusal.
            if (err) return restiva::Refuse(500, err->Error());
            return restiva::Reply(200)->WithData(restiva::Json{{"id", lv.id}, {"level", lv.level}});
          });
  Serve(mux, "/api/privileged", h);
}

}  // namespace korvane
