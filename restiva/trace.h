#pragma once
// Per-request trace records in the manner of W3C Trace Context: a trace id shared with the
// caller's "Traceparent", a new span id per request and a flags byte whose lowest bit marks a
// sampled request. The record is closed with the reply and handed to the post-response hook.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "restiva/arg/arg.h"
#include "restiva/internal/reply.h"
#include "restiva/service.h"

namespace restiva {

// Ordered key/value pairs carried with a trace; highest order first in its text form.
class TraceState {
 public:
  std::string String() const;
  void Reset();

 private:
  struct Pair {
    std::string key;
    std::string val;
    uint16_t ord = 0;
  };
  std::map<std::string, Pair> pairs_;
  uint16_t max_ = 0;
  mutable std::mutex mu_;
};

class TraceContext {
 public:
  std::optional<ServiceInfo> Service;
  std::map<std::string, std::string> Attrs;
  base::http::Request* Request = nullptr;
  internal::ReplyPtr Reply;
  const arg::Args* Args = nullptr;
  std::string Route;
  std::string SpanId;
  std::string SpanName;
  std::string TraceId;
  std::string ParentSpanId;
  int64_t StartTime = 0;  // Unix nanoseconds
  int64_t EndTime = 0;
  uint8_t Flags = 0;

  // Sets the attribute (replacing an earlier value).
  void Attr(std::string key, std::string value) { Attrs[std::move(key)] = std::move(value); }
  // "00-<trace id>-<span id>-<flags>" for calls to other services.
  std::string Traceparent() const;
  const TraceState& States() const { return states_; }

  // Closes the record: sets EndTime, runs the finishing step, then empties the record.
  void End(const std::function<void(TraceContext&)>& finish);

 private:
  friend TraceContext* ApiOnEnter(base::http::Request&, std::string_view);
  void Reset();
  TraceState states_;
};

using TraceFlagFunc = std::function<int(const base::http::Request&)>;
using PostResponseHook = std::function<void(const TraceContext&)>;

// Process-wide settings, written while the program starts.
// The flag function: 0 traced, 1 traced and sampled, anything else not traced. By default
// about one request in a hundred is sampled.
void WithTraceFlagFunc(TraceFlagFunc f);
void WithPostResponseTrace(PostResponseHook hook);
void WithServiceInfo(std::optional<ServiceInfo> info);

// Opens a record for the request and attaches it; null when the flag function declines.
TraceContext* ApiOnEnter(base::http::Request& r, std::string_view route);
// Closes the request's record, if any, with the outcome and runs the post-response hook.
void ApiOnExit(base::http::Request& r, internal::ReplyPtr reply);
// The record attached to the request, or null.
TraceContext* GetTraceContext(const base::http::Request& r);

}  // namespace restiva
