#pragma once
// The declarative HTTP API framework: replies, actions, endpoints and their registry, tracing,
// network ranges, CORS policies and the manifest, with the server that serves them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/server.h"
#include "restiva/action.h"
#include "restiva/api/api.h"
#include "restiva/cors/cors.h"
#include "restiva/handler/handler.h"
#include "restiva/internal/lang.h"
#include "restiva/internal/panic.h"
#include "restiva/netrange.h"
#include "restiva/param/param.h"
#include "restiva/registry.h"
#include "restiva/reply.h"
#include "restiva/service.h"
#include "restiva/trace.h"

namespace restiva {

// Receives every failure the framework catches: its text and its stack frames.
using PanicSink = internal::PanicSink;
// Replaces the panic sink (start-up and tests); returns the previous one.
inline PanicSink SetPanicSink(PanicSink sink) { return internal::SetPanicSink(std::move(sink)); }

// A weighted "Accept-Language" list in order of preference (entries with q=0 dropped); false
// when the header cannot be parsed.
inline bool ParseAcceptLanguage(std::string_view header, std::vector<std::string>& tags) {
  return internal::ParseAcceptLanguage(header, tags);
}

}  // namespace restiva
