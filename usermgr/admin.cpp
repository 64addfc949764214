// What the administration endpoints share: the operation-log hand-over.
#include "base/netip.h"
#include "guardo/guardo.h"
#include "scribo/scribo.h"
#include "basilo/oplog.h"
#include "usermgr/internal.h"

namespace usermgr {

std::string detail::ClientAddr(const base::http::Request& r) {
  // Forwarding headers are not consulted: they are the client's own claim.
  std::string_view host = r.remote_addr;
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    // An unclosed bracket empties host, so the result is "".
    host = end == std::string_view::npos ? std::string_view{} : host.substr(1, end - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::optional<base::IP> ip = base::ParseIP(host);
  return ip ? ip->String() : std::string();
}

void detail::HandOver(const restiva::arg::Args& args, const base::http::Request& r, std::vector<Json> recs) {
  UserPtr caller = GetContextualUser(args);
  // Without a contextual user the log records an empty name and ID 0.
  basilo::OpLog ol{caller ? caller->Name : std::string(), ClientAddr(r), std::move(recs), caller ? caller->ID : 0};
  // A failed submit is only logged, together with a trace, and the request goes on.
  if (base::Error err = ol.Submit(DB(), {"target", "uid"}))
    scribo::Log("记录操作失败", "error", err->Error(), "data", guardo::Trace());
}

Json detail::OpRecord(const user& target, const std::string& memo) {
  // The memo text is placed before the target's login.
  return Json{{"action", "user_mgr"},
              {"target", target.Login},
              {"uid", std::to_string(target.ID)},
              {"memo", memo + target.Login}};
}

}  // namespace usermgr
