/*
 * Serves the message translations at "/api/lang" through basilo's translator.
 */
#include "basilo/lang.h"
#include "korvane/api/endpoints.h"

namespace korvane {

void registerLang(base::http::ServeMux& mux) { basilo::InstallTranslator("/api/lang", nullptr, {&mux}); }

}  // namespace korvane
