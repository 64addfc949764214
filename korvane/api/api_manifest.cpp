#include "base/netip.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "restiva/restiva.h"

namespace korvane {

void registerManifest(base::http::ServeMux& mux) {
  restiva::NetRangePtr range;
  if (config.Logging.Debug) range = restiva::NewNetRange({base::ParseCIDR("0.0.0.0/0").first});
  Serve(mux, restiva::api::ListAPIs("/api", range));
}

}  // namespace korvane
