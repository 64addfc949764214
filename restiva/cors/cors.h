#pragma once
// Cross-origin policies: they add the CORS response headers for allowed origins and answer
// preflight requests.
#include <functional>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"

namespace restiva::cors {

// A policy: adds headers and may answer the request (a preflight).
using Handler = std::function<void(base::http::ResponseWriter&, base::http::Request&)>;

// Origins whose host is one of the domains or a subdomain of one.
Handler SameOrigin(const std::vector<std::string>& domains);
// Any origin.
Handler AllowAll();

// The policy every endpoint without its own adopts at its first request; set at start-up.
void SetGlobalPolicy(Handler policy);
Handler GlobalPolicy();

}  // namespace restiva::cors
