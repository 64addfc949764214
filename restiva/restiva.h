#pragma once
// The declarative HTTP API framework: replies are built here and rendered by the dispatcher.
#include <map>
#include <string>

#include "restiva/internal/reply.h"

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
