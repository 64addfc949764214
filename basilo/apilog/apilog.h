#pragma once
// The API-call log: after each traced request's reply, its trace record becomes a Record;
// sampled records are gathered into batches of at most 128 (or 4 MiB, or whatever arrived
// within a second) and each batch is posted to the collector once, without retry, by one of at
// most 32 posting threads.
// In debug mode the records of requests that were not sampled go to the service log.
//
// What the log holds for posting is bounded in bytes whatever the requests carry: a record is
// kept whole, as its JSON text, and counted until its post ends; one that would take the records
// held (in the batch being formed, waiting for a post and being posted) past max_bytes is
// dropped.
//
// Concurrency: the hook runs on every request's thread at once. Hooks add to the current batch
// under a lock held only for that, and share the debug writer (one record at a time); a full
// batch goes to the posting queue, so no hook waits for the network. A record beyond the bytes,
// and a batch that finds the queue full (the collector takes posts slower than they come) or
// finds no posting thread (the system refused to start one), is dropped and counted; a warning
// with the count goes to the service log at most once a minute, written by the ticker once the
// minute has passed. Each post is ended by its time-out.
//
// Secrets never reach a record: arguments with a secret name carry kMask instead of their
// value, and replies of the endpoints that hand out tokens, passwords or master keys carry
// kMask instead of their data.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "guardo/guardo.h"
#include "restiva/trace.h"

namespace basilo::apilog {

using Json = nlohmann::ordered_json;

// Stands in for every secret value of a record.
inline constexpr std::string_view kMask = "******";

// One API call; written as JSON with the members in this order.
struct Record {
  std::string Traceparent;
  std::string PrevSpan;
  std::string Environ;
  std::string SvcName;
  std::string SvcAddr;
  std::string HttpMethod;
  std::string HttpRoute;
  std::string ApiPath;
  std::string CliAddr;
  std::string UserAgent;
  std::map<std::string, std::string> Indexes;  // attributes whose key starts with a mark, less the mark
  std::map<std::string, std::string> Props;    // the other attributes
  std::string Args;
  std::string Reply;
  int64_t StartNano = 0;
  int64_t SpentNano = 0;
  int64_t LoggedNano = 0;

  Json ToJson() const;
};

// The record of a finished trace, made at now (Unix nanoseconds). Copies everything it keeps:
// the trace record is reused once the hook returns.
Record MakeRecord(const restiva::TraceContext& t, int64_t now);

// Argument names whose values are masked (compared after normalisation).
bool IsSecretArg(std::string_view name);
// The endpoints whose reply data is masked: those that hand out access tokens, passwords or
// master keys (and the WeChat hand-off code) are known at their default paths; an endpoint
// declared at another path adds that path here before the server starts.
void MaskReplyOf(std::string route);
bool IsMaskedRoute(std::string_view route);

// A record as posted: compact JSON, HTML characters escaped.
std::string EncodeRecord(const Record& r);
// The body posted for a batch, given its records as encoded: one JSON array, a line break at
// the end. Gives up each text once it is in the body.
std::string EncodeBatch(std::vector<std::string>& records);

struct Options {
  std::string collector;  // host[:port]
  bool debug = false;
  // Seams for tests: the batching ticker's period, the Unix clock in nanoseconds, the sink of
  // debug records (default: the service log, while the debug switch is on) and the poster of a
  // batch, given its records as their JSON texts (default: POST them to the collector; returns
  // the failure, which is reported).
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  std::function<int64_t()> now;
  std::shared_ptr<guardo::Writer> debug_out;
  std::function<base::Error(const std::vector<std::string>&)> post;
  // A batch is handed on once it holds this many records or this many bytes.
  size_t batch = 128;
  size_t batch_bytes = size_t{4} << 20;
  // The bytes of records held for posting, at most: each counted at what its JSON text takes.
  size_t max_bytes = size_t{64} << 20;
  std::chrono::milliseconds post_timeout{3000};
  // Posts at once, and batches waiting for a posting thread; a batch beyond them is dropped.
  size_t posters = 32;
  size_t waiting = 64;
  // The least time between two warnings of dropped batches, on the clock of now.
  std::chrono::nanoseconds warn_every = std::chrono::minutes(1);
};

class CallLog {
 public:
  explicit CallLog(Options opts);
  // Stops the ticker (what is batched is dropped, as at process end) and
  // waits for the posting tasks.
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // The orderly stop: ends the ticker, hands what is batched to a posting task and waits for
  // every post until the deadline; true when they all ended by then. Batches still waiting
  // then are dropped, and the drops not yet warned of are written out. Later calls are dropped.
  bool Close(std::chrono::steady_clock::time_point deadline);

  // The post-response hook.
  void Log(const restiva::TraceContext& t);
  restiva::PostResponseHook Hook();

  // Acts as a tick of the ticker now (tests).
  void Tick();
  // Batches waiting for a post or being posted.
  size_t Posting() const;
  // Posting threads alive.
  size_t Posters() const;
  // Records dropped so far, with the batches they were in.
  uint64_t Dropped() const;
  // Bytes of the records held for posting (at most max_bytes).
  size_t Held() const;

 private:
  struct Batch {
    std::vector<std::string> records;  // JSON texts
    size_t bytes = 0;                  // what they take, as counted in held_
    int64_t first_logged = 0;          // "logged_nano" of the first
  };
  void Run(std::stop_token stop);
  // Adds a sampled record to the current batch, or drops it when the bytes held have no room.
  void Add(Record rec);
  // Hands the current batch, when not empty, to a posting task; the lock is held on entry.
  void FlushLocked(std::unique_lock<std::mutex>& lock);
  void PostTask(Batch b);
  void Poster();
  // Counts dropped records, the batches they were in and why (post_mu_ held).
  void CountDropLocked(uint64_t records, uint64_t batches, const std::string& why);
  // Counts a dropped batch (post_mu_ held) and gives it back to the pool.
  void DropLocked(Batch b, const std::string& why);
  // Drops every batch that waits for a poster (post_mu_ held): none will take them.
  void DropQueuedLocked(const std::string& why);
  // Writes what went wrong since the last warning, when a warning is due or force is set;
  // post_mu_ is held on entry and released for the write.
  void WarnLocked(std::unique_lock<std::mutex>& lock, bool force);
  std::vector<std::string> TakeBatch();
  void GiveBatch(std::vector<std::string> records);
  // Posts the records, giving up each text once it is in the body.
  base::Error Post(std::vector<std::string>& records);

  Options opts_;
  const std::string over_bytes_;  // why a record beyond max_bytes is dropped
  std::mutex debug_mu_;

  // The current batch: hooks add to it, the one that fills it (or finds its first record
  // older than a second) hands it to a posting task, and the ticker hands on what is left.
  mutable std::mutex mu_;
  Batch batch_;
  bool closed_ = false;

  std::mutex pool_mu_;
  std::vector<std::vector<std::string>> pool_;

  // Bytes of the records in batch_, waiting for a post and being posted.
  std::atomic<size_t> held_{0};

  mutable std::mutex post_mu_;
  std::condition_variable posts_done_;
  std::condition_variable post_ready_;
  std::deque<Batch> post_queue_;
  size_t posting_ = 0;  // batches queued or being posted
  size_t posters_ = 0;  // posting threads alive
  size_t idle_posters_ = 0;
  bool posters_stop_ = false;
  uint64_t dropped_ = 0;  // records, in all
  // Since the last warning: records dropped (some in batches, others alone) and why the latest
  // went, and posting threads the system refused while others carried on.
  struct Trouble {
    uint64_t batches = 0, records = 0;
    std::string why;
    uint64_t unstarted = 0;
    std::string start_err;
  } trouble_;
  bool warned_ = false;
  int64_t warned_at_ = 0;  // on the clock of now

  std::unique_ptr<base::http::Client> client_;
  std::string submit_url_;
  std::jthread ticker_thread_;
};

// The hook for the collector, backed by a call log that lives as long as the process.
restiva::PostResponseHook Logger(std::string collector, bool debug);
// Closes every call log that Logger made (CallLog::Close); true when none had posts left at
// the deadline.
bool CloseLoggers(std::chrono::steady_clock::time_point deadline);

}  // namespace basilo::apilog
