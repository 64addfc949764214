/*
 * Turns finished API calls into log records and posts them in batches to a collector. A CallLog's
 * hook builds a Record per sampled call, masking secret arguments and the replies of masked
 * routes, and encodes it straight to JSON text. The text is added to the current batch under mu_;
 * a batch that is full, large or a second old is flushed, and a ticker thread also flushes every
 * tick. Flushed batches go to a bounded queue under post_mu_, drained by a bounded set of reused
 * poster threads, while held_ tracks the bytes of every record not yet posted. Drops are counted
 * and reported at most once per warn_every, and emptied batch vectors are reused through a small
 * pool.
 */
#include "basilo/apilog/apilog.h"

#include <atomic>
#include <condition_variable>
#include <set>

#include "base/counter.h"
#include "base/format.h"
#include "base/json.h"
#include "base/snapshot.h"
#include "base/thread.h"
#include "restiva/reply.h"
#include "scribo/scribo.h"

namespace basilo::apilog {
namespace {

// Access tokens, passwords, one-time codes, the outside identity services' tokens and codes
// (registration's "openid" carries the WeChat hand-off code), device secrets; in normalised form.
constexpr std::string_view kSecretArgs[] = {"t",     "pass",    "auth",   "otp",   "code",
                                            "token", "optoken", "secret", "openid"};

using RouteSet = std::set<std::string, std::less<>>;

// Readers take the current set through load, and writers replace it whole through store.
base::Snapshot<const RouteSet>& MaskedRoutes() {
  // The login reply, the token refresh, the registration, the password reset, the scheduler
  // token exchange and the master keys, at their default paths.
  static base::Snapshot<const RouteSet> routes{std::make_shared<const RouteSet>(RouteSet{
      "/api/login", "/api/login/sms", "/api/login/email", "/api/login/wx", "/api/login/mob", "/api/token",
      "/api/register", "/api/resetpass", "/api/access", "/api/masterkey"})};
  return routes;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string MaskedArgs(const restiva::arg::Args& a) {
  bool secret = false;
  // A known secret name among the arguments, or an extra argument whose normalised name is secret,
  // turns masking on.
  for (std::string_view name : kSecretArgs) secret = secret || a.Has(name);
  if (a.Extras()) {
    for (const auto& [name, texts] : *a.Extras()) secret = secret || IsSecretArg(name);
  }
  std::string text = a.String();
  if (!secret) return text;
  Json obj;
  // An argument text that is not a JSON object cannot be masked key by key.
  if (base::json::Unmarshal(text, obj) || !obj.is_object()) return std::string(kMask);  // never the clear text
  for (auto& [name, value] : obj.items()) {
    // Only top-level keys are compared; a masked value becomes the mask string whatever its type.
    if (IsSecretArg(name)) value = std::string(kMask);
  }
  return base::json::Marshal(obj);
}

std::string ReplyText(const restiva::ReplyPtr& reply, std::string_view route) {
  const auto& r = *reply;
  // Only replies with data that are not raw, on a masked route, are rewritten: the code and
  // message stay and the data becomes kMask.
  if (r.HasData() && !r.IsRaw() && IsMaskedRoute(route)) {
    try {
      return base::json::Marshal(restiva::MapReply(r.Code, Json(std::string(kMask)), r.Mesg()));
    } catch (const std::exception& e) {
      // If building the masked reply throws, the exception's text is logged in place of the reply.
      return e.what();
    }
  }
  return r.String();
}

}  // namespace

bool IsSecretArg(std::string_view name) {
  // The name is normalised first, so any spelling that Key maps to an entry matches it.
  const std::string key = restiva::Key(name);
  for (std::string_view s : kSecretArgs) {
    if (key == s) return true;
  }
  return false;
}

void MaskReplyOf(std::string route) {
  auto& slot = MaskedRoutes();
  // A reader still holding the old set keeps it valid while the new one is published.
  auto next = std::make_shared<RouteSet>(*slot.load());
  next->insert(std::move(route));
  slot.store(std::move(next));
}

bool IsMaskedRoute(std::string_view route) {
  const auto routes = MaskedRoutes().load();
  return routes->find(route) != routes->end();
}

Json Record::ToJson() const {
  Json idx = Json::object(), props = Json::object();
  for (const auto& [k, v] : Indexes) idx[k] = v;
  for (const auto& [k, v] : Props) props[k] = v;
  Json j = Json::object();
  j["traceparent"] = Traceparent;
  j["prev_span"] = PrevSpan;
  j["environ"] = Environ;
  j["svcname"] = SvcName;
  j["svcaddr"] = SvcAddr;
  j["http_method"] = HttpMethod;
  j["http_route"] = HttpRoute;
  j["api_path"] = ApiPath;
  j["cli_addr"] = CliAddr;
  j["user_agent"] = UserAgent;
  j["indexes"] = std::move(idx);
  j["props"] = std::move(props);
  j["args"] = Args;
  j["reply"] = Reply;
  j["start_nano"] = StartNano;
  j["spent_nano"] = SpentNano;
  j["logged_nano"] = LoggedNano;
  return j;
}

Record MakeRecord(const restiva::TraceContext& t, int64_t now) {
  Record r;
  // As Traceparent() writes it, without a template to read per request.
  static constexpr char kHex[] = "0123456789abcdef";
  // 55 characters is "00-", a 32-digit trace id, "-", a 16-digit span id, "-" and two flag digits,
  // when the ids have those widths.
  r.Traceparent.reserve(55);
  r.Traceparent.append("00-").append(t.TraceId).append("-").append(t.SpanId).append("-");
  // Flags print as two lowercase hex digits, so 1 becomes "01".
  r.Traceparent.push_back(kHex[t.Flags >> 4]);
  r.Traceparent.push_back(kHex[t.Flags & 15]);
  r.PrevSpan = t.ParentSpanId;
  r.HttpRoute = t.Route;
  r.StartNano = t.StartTime;
  r.SpentNano = t.EndTime - t.StartTime;
  r.LoggedNano = now;
  if (t.Request) {
    r.HttpMethod = t.Request->method;
    r.ApiPath = t.Request->url.path;
    r.CliAddr = t.Request->remote_addr;
    r.UserAgent = t.Request->header.Get("User-Agent");
  }
  if (t.Service) {
    r.Environ = t.Service->Environ;
    r.SvcName = t.Service->Name;
    r.SvcAddr = t.Service->Address;
  }
  // An attribute key that starts with a letter or digit goes to props. Any other first character
  // marks an index and is dropped, so "#user" becomes indexes["user"].
  for (const auto& [k, v] : t.Attrs) {
    if (k.empty()) continue;
    if (IsAlnum(k.front())) {
      r.Props[k] = v;
    } else {
      r.Indexes[k.substr(1)] = v;
    }
  }
  if (t.Args) r.Args = MaskedArgs(*t.Args);
  if (t.Reply) r.Reply = ReplyText(t.Reply, t.Route);
  return r;
}

// What ToJson and the writer give, without the copy of every text that the JSON value would be:
// a record's arguments may be as large as its request.
std::string EncodeRecord(const Record& r) {
  // Sums the raw text sizes; each map entry adds 6 for its four quotes, the colon and a comma.
  size_t texts = r.Traceparent.size() + r.PrevSpan.size() + r.Environ.size() + r.SvcName.size() + r.SvcAddr.size() +
                 r.HttpMethod.size() + r.HttpRoute.size() + r.ApiPath.size() + r.CliAddr.size() +
                 r.UserAgent.size() + r.Args.size() + r.Reply.size();
  for (const auto* m : {&r.Indexes, &r.Props}) {
    for (const auto& [k, v] : *m) texts += k.size() + v.size() + 6;
  }
  std::string out;
  out.reserve(texts + 320);  // the names, the numbers and a few escapes
  auto text = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    base::json::AppendString(out, value);
  };
  auto map = [&out](std::string_view name, const std::map<std::string, std::string>& m) {
    out.append(name);
    out += '{';
    for (const auto& [k, v] : m) {
      // A comma goes before every entry but the first, which is told apart by the '{' just
      // written.
      if (out.back() != '{') out += ',';
      base::json::AppendString(out, k);
      out += ':';
      base::json::AppendString(out, v);
    }
    out += '}';
  };
  // Each text value is quoted and escaped by AppendString; the three times follow as bare numbers.
  text(R"({"traceparent":)", r.Traceparent);
  text(R"(,"prev_span":)", r.PrevSpan);
  text(R"(,"environ":)", r.Environ);
  text(R"(,"svcname":)", r.SvcName);
  text(R"(,"svcaddr":)", r.SvcAddr);
  text(R"(,"http_method":)", r.HttpMethod);
  text(R"(,"http_route":)", r.HttpRoute);
  text(R"(,"api_path":)", r.ApiPath);
  text(R"(,"cli_addr":)", r.CliAddr);
  text(R"(,"user_agent":)", r.UserAgent);
  map(R"(,"indexes":)", r.Indexes);
  map(R"(,"props":)", r.Props);
  text(R"(,"args":)", r.Args);
  text(R"(,"reply":)", r.Reply);
  out.append(R"(,"start_nano":)").append(std::to_string(r.StartNano));
  out.append(R"(,"spent_nano":)").append(std::to_string(r.SpentNano));
  out.append(R"(,"logged_nano":)").append(std::to_string(r.LoggedNano));
  out += '}';
  return out;
}

std::string EncodeBatch(std::vector<std::string>& records) {
  // n counts both brackets, the line feed and one comma per record, which is one more than needed.
  size_t n = 3;
  for (const std::string& r : records) n += r.size() + 1;
  std::string body;
  body.reserve(n);
  body += '[';
  for (std::string& r : records) {
    // A size above 1 means a record is already in, so commas fall only between records.
    if (body.size() > 1) body += ',';
    body += r;
    // Each text is freed once copied, so the body and the records are never both held in full; the
    // caller's vector is left holding empty strings.
    std::string().swap(r);  // the body holds it now
  }
  body += "]\n";
  return body;
}

// ---- the call log ---------------------------------------------------------------------------

CallLog::CallLog(Options opts)
    : opts_(std::move(opts)),
      over_bytes_(base::Sprintf("the records held for posting would pass %d bytes",
                                {base::Value(static_cast<int64_t>(opts_.max_bytes))})) {
  // Without a clock of its own the log uses wall-clock nanoseconds.
  if (!opts_.now) opts_.now = UnixNanos;
  if (!opts_.debug_out && opts_.debug) opts_.debug_out = scribo::NewWriter({scribo::WithWriterDebugMode(true)});
  // A given post function replaces HTTP; client_ and submit_url_ are set only without one.
  if (!opts_.post) {
    base::http::ClientOptions co;
    co.timeout = opts_.post_timeout;
    client_ = std::make_unique<base::http::Client>(co);
    submit_url_ = base::Sprintf("http://%s/api/submit", {base::Value(opts_.collector)});
  }
  batch_.records = TakeBatch();
  // The ticker starts last, once every member it uses is set.
  ticker_thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

CallLog::~CallLog() {
  // The ticker stops first, then queued and running posts must end. Only then are idle posters
  // told to stop, and the destructor waits until every poster has left, since they all use this
  // object.
  ticker_thread_.request_stop();
  if (ticker_thread_.joinable()) ticker_thread_.join();
  std::unique_lock lock(post_mu_);
  posts_done_.wait(lock, [&] { return posting_ == 0; });
  posters_stop_ = true;
  post_ready_.notify_all();
  posts_done_.wait(lock, [&] { return posters_ == 0; });
}

bool CallLog::Close(std::chrono::steady_clock::time_point deadline) {
  ticker_thread_.request_stop();
  if (ticker_thread_.joinable()) ticker_thread_.join();
  {
    std::unique_lock lock(mu_);
    // After this, Add undoes its charge and discards each new record without counting it.
    closed_ = true;
    FlushLocked(lock);
  }
  std::unique_lock lock(post_mu_);
  // If the posts are not done by the deadline, the queued batches are dropped while running posts
  // go on; the warning is forced so that these drops are reported now.
  const bool done = posts_done_.wait_until(lock, deadline, [&] { return posting_ == 0; });
  if (!done) {
    DropQueuedLocked("the stop came before their post");
  }
  WarnLocked(lock, true);
  return done;
}

restiva::PostResponseHook CallLog::Hook() {
  return [this](const restiva::TraceContext& t) { Log(t); };
}

void CallLog::Log(const restiva::TraceContext& t) {
  // Only sampled calls (nonzero flags) are collected. Unsampled ones are built only in debug mode,
  // and only to be printed.
  if (t.Flags == 0 && !opts_.debug) return;
  Record rec = MakeRecord(t, opts_.now());
  if (t.Flags != 0) {
    Add(std::move(rec));
    return;
  }
  if (!opts_.debug_out) return;
  const std::string text =
      base::json::MarshalIndent(rec.ToJson(), {.escape_html = false, .trailing_newline = true});
  std::lock_guard lock(debug_mu_);
  (void)opts_.debug_out->Write(text);
}

void CallLog::Add(Record rec) {
  std::string text = EncodeRecord(rec);
  const int64_t logged = rec.LoggedNano;
  // Resetting frees the record's strings before the text is charged.
  rec = Record{};  // the text holds it now
  // Counted at what it takes: the text, its spare room (given back when that is large) and its
  // place in the batch.
  if (text.capacity() - text.size() > text.size() / 8 + 64) text.shrink_to_fit();
  const size_t cost = text.capacity() + sizeof(std::string);
  // A refused charge drops the record; the count is taken under post_mu_, which guards the drop
  // counters.
  if (!base::ChargeWithin(held_, cost, opts_.max_bytes)) {
    std::unique_lock lock(post_mu_);
    CountDropLocked(1, 0, over_bytes_);
    WarnLocked(lock, false);
    return;
  }
  std::unique_lock lock(mu_);
  if (closed_) {
    held_ -= cost;
    return;
  }
  // A batch's age is measured from its first record.
  if (batch_.records.empty()) batch_.first_logged = logged;
  batch_.records.push_back(std::move(text));
  batch_.bytes += cost;
  // Flush at opts_.batch records, at batch_bytes, or once the first record is more than a second
  // old by opts_.now.
  if (batch_.records.size() >= opts_.batch || batch_.bytes >= opts_.batch_bytes ||
      opts_.now() - batch_.first_logged > 1'000'000'000) {
    FlushLocked(lock);
  }
}

void CallLog::Tick() {
  {
    std::unique_lock lock(mu_);
    FlushLocked(lock);
  }
  // Drops are written once their minute has passed, not only when the next one comes.
  std::unique_lock lock(post_mu_);
  WarnLocked(lock, false);
}

size_t CallLog::Posting() const {
  std::lock_guard lock(post_mu_);
  return posting_;
}

size_t CallLog::Posters() const {
  std::lock_guard lock(post_mu_);
  return posters_;
}

uint64_t CallLog::Dropped() const {
  std::lock_guard lock(post_mu_);
  return dropped_;
}

size_t CallLog::Held() const { return held_.load(); }

void CallLog::Run(std::stop_token stop) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.tick);
  auto next = std::chrono::steady_clock::now() + period;
  // The ticker's own, woken only by the stop: a tick takes the batch's lock as a hook does.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // The predicate is never true, so the wait ends only at next or on the stop.
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    const auto t = std::chrono::steady_clock::now();
    while (next <= t) next += period;  // missed ticks are dropped, as a ticker does
    Tick();
  }
}

void CallLog::FlushLocked(std::unique_lock<std::mutex>& lock) {
  if (batch_.records.empty()) return;
  // The full batch is swapped out and posted without mu_, so hooks keep adding to the new empty
  // batch while PostTask takes post_mu_ and may start a thread.
  Batch full = std::exchange(batch_, Batch{});
  lock.unlock();
  std::vector<std::string> fresh = TakeBatch();
  PostTask(std::move(full));
  lock.lock();
  if (batch_.records.empty()) {
    // Nothing came in meanwhile: the fresh one takes its place.
    batch_.records = std::move(fresh);
  } else {
    GiveBatch(std::move(fresh));
  }
}

// At most opts_.posters posts run at once and opts_.waiting batches wait for them: a collector
// that takes posts slower than they come costs dropped batches, never threads or memory without
// bound, and never a hook's wait. Posting threads are kept for a while and reused, since a
// thread made and unmade per post costs more than the post itself under load.
void CallLog::PostTask(Batch b) {
  std::unique_lock lock(post_mu_);
  // A full queue drops the batch at once, giving back its bytes and vector, instead of making the
  // hook or ticker wait.
  if (post_queue_.size() >= opts_.waiting) {
    // posting_ counts queued and running batches, so subtracting the queue's length gives the
    // running count.
    DropLocked(std::move(b), base::Sprintf("the posts fall behind (%d posting, %d waiting)",
                                           {base::Value(static_cast<int64_t>(posting_ - post_queue_.size())),
                                            base::Value(static_cast<int64_t>(post_queue_.size()))}));
    WarnLocked(lock, false);
    return;
  }
  ++posting_;
  post_queue_.push_back(std::move(b));
  // No thread is started when idle posters can take every waiting batch or the cap is reached; a
  // waiting poster is woken instead.
  if (idle_posters_ >= post_queue_.size() || posters_ >= opts_.posters) {
    post_ready_.notify_one();
    return;
  }
  // posters_ rises before the start, so two concurrent calls cannot both pass the cap.
  ++posters_;
  lock.unlock();
  base::Error err = base::Go([this] { Poster(); });
  if (!err) return;
  lock.lock();
  if (--posters_ > 0) {
    // The running posters take the batch in their turn.
    ++trouble_.unstarted;
    trouble_.start_err = err->Error();
  } else {
    // Nobody is left to take what waits.
    DropQueuedLocked("no posting thread: " + err->Error());
    // posting_ fell in the drop, so waiters on posts_done_ must look again.
    posts_done_.notify_all();
  }
  WarnLocked(lock, false);
}

void CallLog::CountDropLocked(uint64_t records, uint64_t batches, const std::string& why) {
  // dropped_ is the running total; trouble_ gathers the drops since the last warning and keeps
  // only the latest reason.
  dropped_ += records;
  trouble_.batches += batches;
  trouble_.records += records;
  trouble_.why = why;
}

void CallLog::DropLocked(Batch b, const std::string& why) {
  CountDropLocked(b.records.size(), 1, why);
  held_ -= b.bytes;
  GiveBatch(std::move(b.records));
}

void CallLog::DropQueuedLocked(const std::string& why) {
  while (!post_queue_.empty()) {
    Batch b = std::move(post_queue_.front());
    post_queue_.pop_front();
    --posting_;
    DropLocked(std::move(b), why);
  }
}

void CallLog::WarnLocked(std::unique_lock<std::mutex>& lock, bool force) {
  if (trouble_.records == 0 && trouble_.unstarted == 0) return;
  const int64_t now = opts_.now();
  // Unforced warnings are at least warn_every apart, in the units of opts_.now, which are
  // nanoseconds by default.
  if (!force && warned_ && now - warned_at_ < opts_.warn_every.count()) return;
  warned_ = true;
  warned_at_ = now;
  // The counts are taken and cleared under the lock, then logged without it so that logging does
  // not hold up posting.
  const Trouble t = std::exchange(trouble_, {});
  lock.unlock();
  if (t.records > 0) {
    guardo::Log("apilog: dropped records: %d, batches: %d (%s)", static_cast<int64_t>(t.records),
                static_cast<int64_t>(t.batches), t.why);
  }
  if (t.unstarted > 0) {
    guardo::Log("apilog: posting threads that could not start: %d (%s); the running ones post in their place",
                static_cast<int64_t>(t.unstarted), t.start_err);
  }
  lock.lock();
}

void CallLog::Poster() {
  std::unique_lock lock(post_mu_);
  for (;;) {
    ++idle_posters_;
    // An idle poster waits up to ten seconds, then leaves, which trims threads after a burst; on
    // posters_stop_ it leaves only once the queue is empty.
    const bool work = post_ready_.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return !post_queue_.empty() || posters_stop_; });
    --idle_posters_;
    if (!work || post_queue_.empty()) break;
    Batch b = std::move(post_queue_.front());
    post_queue_.pop_front();
    // The post runs without post_mu_, so other posters and PostTask go on meanwhile.
    lock.unlock();
    guardo::Catch([&] { guardo::Assert(opts_.post ? opts_.post(b.records) : Post(b.records)); });
    held_ -= b.bytes;
    GiveBatch(std::move(b.records));
    lock.lock();
    // posting_ falls only after the post ends, so Close and the destructor wait for running posts
    // too.
    if (--posting_ == 0) posts_done_.notify_all();
  }
  // The last poster out wakes the destructor's wait for posters_ == 0.
  if (--posters_ == 0) posts_done_.notify_all();
}

base::Error CallLog::Post(std::vector<std::string>& records) {
  base::http::ClientRequest req("POST", submit_url_, EncodeBatch(records));
  req.header.Set("Content-Type", "application/octet-stream");
  base::http::ClientResponse resp;
  if (base::Error err = client_->Do(req, resp)) return err;
  // A non-200 HTTP status fails with its text; a 200 whose envelope code is not 200 fails with the
  // envelope's message, or its error when there is no message.
  if (resp.status != 200) return base::NewError(resp.status_text);
  auto env = restiva::Reply(0);
  if (base::Error err = env->UnmarshalJSON(resp.body)) return err;
  if (env->Code != 200) {
    const std::string m = env->Mesg();
    return base::NewError(m.empty() ? env->Error() : m);
  }
  return nullptr;
}

std::vector<std::string> CallLog::TakeBatch() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      std::vector<std::string> b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  std::vector<std::string> b;
  // A new vector is reserved to opts_.batch, so a batch grows without reallocating up to that
  // count.
  b.reserve(opts_.batch);
  return b;
}

void CallLog::GiveBatch(std::vector<std::string> b) {
  // clear keeps the capacity, so a reused vector does not grow again.
  b.clear();
  std::lock_guard lock(pool_mu_);
  // Bounded, so that a burst of stuck posts does not leave its batches behind for good.
  if (pool_.size() < 16) pool_.push_back(std::move(b));
}

namespace {
std::mutex loggers_mu;
std::vector<CallLog*> loggers;  // every one made by Logger; they live as long as the process
}  // namespace

restiva::PostResponseHook Logger(std::string collector, bool debug) {
  Options o;
  o.collector = std::move(collector);
  o.debug = debug;
  // Never deleted, so the hook's pointer stays valid for the life of the process.
  auto* log = new CallLog(std::move(o));
  std::lock_guard lock(loggers_mu);
  loggers.push_back(log);
  return log->Hook();
}

bool CloseLoggers(std::chrono::steady_clock::time_point deadline) {
  std::vector<CallLog*> all;
  {
    std::lock_guard lock(loggers_mu);
    // Copied under the lock and closed without it, since each Close may wait until the deadline.
    all = loggers;
  }
  bool done = true;
  // Close comes first in the &&, so every logger is closed even after one has missed the deadline.
  for (CallLog* log : all) done = log->Close(deadline) && done;
  return done;
}

}  // namespace basilo::apilog
