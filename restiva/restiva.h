#pragma once
// The declarative HTTP API framework: replies, actions, endpoints and their registry, tracing,
// network ranges, CORS policies and the manifest, with the server that serves them.
#include <map>
#include <string>

#include "base/http/server.h"
#include "restiva/action.h"
#include "restiva/api/api.h"
#include "restiva/cors/cors.h"
#include "restiva/handler/handler.h"
#include "restiva/internal/reply.h"
#include "restiva/netrange.h"
#include "restiva/param/param.h"
#include "restiva/registry.h"
#include "restiva/service.h"
#include "restiva/trace.h"

namespace restiva {

using ReplyPtr = internal::ReplyPtr;
using Json = internal::Json;

// A new JSON reply with that code and nothing else set.
inline ReplyPtr Reply(int code) { return internal::Reply::Make(code, false); }
// A new raw reply: its data is the response body and its code the HTTP status.
inline ReplyPtr RawReply(int code) { return internal::Reply::Make(code, true); }

// Adds fields to every reply envelope (replacing values of names already present).
inline void FixedReplyFields(const std::map<std::string, Json>& fields) { internal::FixedReplyFields(fields); }

}  // namespace restiva
