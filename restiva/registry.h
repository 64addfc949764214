#pragma once
// The endpoint interface and the process-wide table of registered endpoints, filled by explicit
// calls while the program starts.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/mux.h"
#include "restiva/internal/lang.h"
#include "restiva/spec.h"

namespace restiva {

class API : public base::http::Handler {
 public:
  virtual const std::string& Endpoint() const = 0;
  // The manifest entries of the endpoint's visible handlers.
  virtual std::vector<ApiSpec> Spec(const internal::Printer* printer) const = 0;
};
using APIPtr = std::shared_ptr<API>;

// Puts the API on the routers (the default router when none is given) and into the registry.
// An endpoint ending in "/?" is registered both with and without the trailing "/". A pattern a
// router already has is a start-up fault.
void Register(const APIPtr& api, const std::vector<base::http::ServeMux*>& routers = {});

// Manifest entries of the registered APIs: those of the API registered exactly under
// `endpoint`, else of every API whose path begins with it; only those of `method` (any case)
// when given; sorted by path, then method.
std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method, const internal::Printer* printer);

namespace detail {
// Empties the registry (tests only).
void ResetRegistry();
}  // namespace detail

}  // namespace restiva
