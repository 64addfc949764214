/*
 * Registers basilo's translator endpoint at /api/lang on the given mux.
 */
#include "korvane/endpoints.h"
#include "basilo/lang.h"

namespace korvane {

void registerLang(base::http::ServeMux& mux) { basilo::InstallTranslator("/api/lang", nullptr, {&mux}); }

}  // namespace korvane
