#pragma once
// What an endpoint answers: the reply type and the ways to make one, for code outside the
// framework (restiva/restiva.h includes this header; lower layers that only pass replies on
// include it alone).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "restiva/internal/reply.h"
#include "restiva/internal/util.h"

namespace restiva {

using ReplyPtr = internal::ReplyPtr;
using Json = internal::Json;

// A new JSON reply with that code and nothing else set.
inline ReplyPtr Reply(int code) { return internal::Reply::Make(code, false); }
// A new raw reply: its data is the response body and its code the HTTP status.
inline ReplyPtr RawReply(int code) { return internal::Reply::Make(code, true); }

// A JSON reply whose message is a final text: sent as it is, never read as a template, so a
// '%' in a peer's or a translation's text stays a '%'.
inline ReplyPtr Refuse(int code, std::string text) { return internal::FinalReply(code, false, std::move(text)); }

// The reply a failure carries, or null.
inline ReplyPtr AsReply(const base::Error& err) { return internal::AsReply(err); }

// The envelope a JSON reply with that code, data and message is sent as (with the fixed reply
// fields): for a record of a reply whose data must not be kept.
inline Json MapReply(int64_t code, Json data, const std::string& mesg) {
  return internal::MapReply(code, std::move(data), mesg);
}

// A parameter name the way the framework compares names: trimmed, in lower case.
inline std::string Key(std::string_view name) { return internal::Key(name); }

// Adds fields to every reply envelope (replacing values of names already present).
inline void FixedReplyFields(const std::map<std::string, Json>& fields) { internal::FixedReplyFields(fields); }
// Empties the fixed reply fields (tests only).
inline void ResetFixedReplyFields() { internal::detail::ResetFixedReplyFields(); }

}  // namespace restiva
