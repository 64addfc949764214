/*
 * Opens, fills and closes per-request trace records. ApiOnEnter asks the process-wide flag
 * function whether to trace. It takes the trace id and flags from a valid incoming Traceparent or
 * makes new ones, draws a new span id, and stores the record on the request as a shared pointer
 * under one key. GetTraceContext reads that pointer back, and ApiOnExit closes the record and runs
 * the hook. The settings are read without a lock, so the With* setters must run before requests
 * arrive.
 */
#include "restiva/trace.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/strconv.h"
#include "guardo/guardo.h"

namespace restiva {
namespace {

const std::string kTraceKey = "restiva.trace";

int DefaultTraceFlag(const base::http::Request&) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  thread_local std::uniform_real_distribution<double> dist(0.0, 1.0);
  // Returns 1 with probability 0.01 and 0 otherwise, so by default every request is traced and
  // about one in a hundred is sampled. The generator is per thread, so no lock is needed.
  return dist(gen) < 0.01 ? 1 : 0;
}

struct Settings {
  TraceFlagFunc flag = DefaultTraceFlag;
  PostResponseHook hook;
  std::optional<ServiceInfo> service;
};
Settings& settings() {
  static Settings s;
  return s;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ids come from the secure random source, drawn in blocks: one call per request would take the
// source's lock twice per request.
std::string GenerateW3CId(size_t n) {
  thread_local unsigned char buf[1024];
  thread_local size_t pos = sizeof buf;
  // Refills the 1024-byte block when the bytes left cannot cover n. For example, with pos at 1020
  // a request for 8 bytes draws a fresh block and starts again at 0.
  if (pos + n > sizeof buf) {
    if (RAND_bytes(buf, sizeof buf) != 1) guardo::Raise("generateW3CId: random source failed");
    pos = 0;
  }
  std::string out = base::HexEncode(std::string_view(reinterpret_cast<const char*>(buf + pos), n));
  // Used bytes are wiped so that nothing read later repeats them.
  std::fill_n(buf + pos, n, 0);
  pos += n;
  return out;
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (base::HexDigit(c) < 0) return false;
  }
  return true;
}

// "00-<32 hex>-<16 hex>-<2 hex>", letters of any case, nothing else.
bool ParseTraceparent(std::string_view h, std::string& trace_id, std::string& parent, uint8_t& flags) {
  // 55 is 3 for "00-", plus 32, 1, 16, 1 and 2, which puts the dashes at 35 and 52. Any other
  // version, length or trailing byte is rejected.
  if (h.size() != 55 || h.substr(0, 3) != "00-" || h[35] != '-' || h[52] != '-') return false;
  const std::string_view t = h.substr(3, 32), p = h.substr(36, 16), f = h.substr(53, 2);
  if (!AllHex(t) || !AllHex(p) || !AllHex(f)) return false;
  trace_id = base::ASCIILower(t);
  parent = base::ASCIILower(p);
  flags = static_cast<uint8_t>(base::HexDigit(f[0]) * 16 + base::HexDigit(f[1]));
  return true;
}

}  // namespace

std::string TraceState::String() const {
  std::lock_guard lock(mu_);
  std::vector<const Pair*> list;
  list.reserve(pairs_.size());
  for (const auto& [k, p] : pairs_) list.push_back(&p);
  // Sorts by descending ord so the highest order comes first; the stable sort keeps key order
  // among equal ords.
  std::stable_sort(list.begin(), list.end(), [](const Pair* a, const Pair* b) { return a->ord > b->ord; });
  std::string out;
  for (const Pair* p : list) {
    if (!out.empty()) out += ',';
    out += p->key + "=" + p->val;
  }
  return out;
}

void TraceState::Reset() {
  std::lock_guard lock(mu_);
  pairs_.clear();
  max_ = 0;
}

std::string TraceContext::Traceparent() const {
  return base::Sprintf("00-%s-%s-%02x", {base::Value(TraceId), base::Value(SpanId), base::Value(unsigned(Flags))});
}

void TraceContext::End(const std::function<void(TraceContext&)>& finish) {
  EndTime = NowNanos();
  // The record is emptied even when the finishing step fails.
  struct Resetter {
    TraceContext* t;
    ~Resetter() { t->Reset(); }
  } resetter{this};
  if (finish) finish(*this);
}

void TraceContext::Reset() {
  Service.reset();
  Reply.reset();
  Args = nullptr;
  Request = nullptr;
  Attrs.clear();
  states_.Reset();
  TraceId.clear();
  SpanId.clear();
  ParentSpanId.clear();
  SpanName.clear();
  Route.clear();
  StartTime = EndTime = 0;
  Flags = 0;
}

void WithTraceFlagFunc(TraceFlagFunc f) { settings().flag = f ? std::move(f) : DefaultTraceFlag; }
void WithPostResponseTrace(PostResponseHook hook) { settings().hook = std::move(hook); }
void WithServiceInfo(std::optional<ServiceInfo> info) { settings().service = std::move(info); }

TraceContext* ApiOnEnter(base::http::Request& r, std::string_view route) {
  const Settings& s = settings();
  const int flag = s.flag(r);
  // Nothing is attached here, so GetTraceContext and ApiOnExit later find no record for this
  // request.
  if (flag != 0 && flag != 1) return nullptr;
  auto t = std::make_shared<TraceContext>();
  // A valid header keeps the caller's trace id, parent span and flags, even against the flag
  // function's choice. Otherwise a fresh 16-byte id is drawn and the flag becomes the flags byte.
  if (!ParseTraceparent(r.header.Get("Traceparent"), t->TraceId, t->ParentSpanId, t->Flags)) {
    t->TraceId = GenerateW3CId(16);
    t->Flags = static_cast<uint8_t>(flag);
  }
  t->SpanId = GenerateW3CId(8);
  t->SpanName = r.method + " " + r.url.path;
  t->StartTime = NowNanos();
  t->Request = &r;
  t->Service = s.service;
  t->Route = std::string(route);
  // Stays valid while the request holds the shared pointer, that is until ApiOnExit replaces it.
  TraceContext* raw = t.get();
  r.SetValue(kTraceKey, std::move(t));
  return raw;
}

TraceContext* GetTraceContext(const base::http::Request& r) {
  const std::any* v = r.Value(kTraceKey);
  if (!v) return nullptr;
  // any_cast to a pointer yields null for any other stored type, and the empty pointer left by
  // ApiOnExit also yields null.
  const auto* p = std::any_cast<std::shared_ptr<TraceContext>>(v);
  return p ? p->get() : nullptr;
}

void ApiOnExit(base::http::Request& r, internal::ReplyPtr reply) {
  TraceContext* t = GetTraceContext(r);
  if (!t) return;
  const PostResponseHook& hook = settings().hook;
  t->End([&](TraceContext& tc) {
    tc.Reply = std::move(reply);
    if (hook) hook(tc);
  });
  // Dropping the shared pointer frees the record, and the empty one makes later GetTraceContext
  // calls return null.
  r.SetValue(kTraceKey, std::shared_ptr<TraceContext>());
}

}  // namespace restiva
