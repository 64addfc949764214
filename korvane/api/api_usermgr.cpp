/*
 * Registers user management's own endpoints on the router by handing it to usermgr::RegisterAPIs.
 */
#include "korvane/api/endpoints.h"
#include "usermgr/usermgr.h"

namespace korvane {

void registerUserManagement(base::http::ServeMux& mux) { usermgr::RegisterAPIs({&mux}); }

}  // namespace korvane
