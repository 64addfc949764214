/*
 * Serves the configured master keys, keyed by slot, at "/api/masterkey" to callers within
 * safeNetRange.
 */
#include <algorithm>

#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "restiva/restiva.h"

namespace korvane {

void registerMasterKey(base::http::ServeMux& mux) {
  auto h = restiva::handler::GET()
               ->WithHelp("获取母密钥配置")
               ->WithAccessControl(safeNetRange(), false)
               ->WithReplySpec(restiva::Reply(200)->WithData(restiva::Json{{"1", "..."}}))
               ->WithActions([](restiva::arg::Args&, base::http::ResponseWriter&, base::http::Request&) -> restiva::Result {
                 std::vector<std::pair<std::string, std::string>> slots;
                 // Slots are turned into text before sorting, so the order is lexical: slots 2 and
                 // 10 come out as "10", then "2".
                 for (const auto& [slot, key] : config.IDMgr) slots.emplace_back(std::to_string(slot), key);
                 std::sort(slots.begin(), slots.end());  // by slot text, as the services read it
                 // Starting from an explicit object makes an empty configuration answer {} rather
                 // than null.
                 restiva::Json data = restiva::Json::object();
                 for (auto& [slot, key] : slots) data[slot] = key;
                 return restiva::Reply(200)->WithData(std::move(data));
               });
  Serve(mux, "/api/masterkey", h);
}

}  // namespace korvane
