#pragma once
// A small service declared with the framework: the endpoints the end-to-end tests and the
// load script talk to.
#include "base/http/mux.h"

namespace example {

// Declares the endpoints and registers them on the router (the default router when null).
void RegisterAPIs(base::http::ServeMux* mux = nullptr);

}  // namespace example
