#pragma once
// The storage side of uploads: chunk files, status, the merge task. Internal to parcelo.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parcelo {

// One chunk's content. Read returns 0 at the end and throws on failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

class TextSource : public Source {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::size_t Read(char* buf, std::size_t n) override;

 private:
  std::string text_;
  std::size_t off_ = 0;
};

// The limited body reader's refusal, "read limit exceeded": raised by a Source, it ends the
// request with 413.
const base::Error& ErrReadLimit();
// That refusal, or the server's own bound on a body ("http: request body too large"), which a
// chunked body meets only while it is read: either ends the request with 413.
bool bodyTooLarge(const base::Error& err);

struct Upload {
  std::unique_ptr<Source> file;  // null: a status query
  std::string md5;               // lower case
  std::string token;
  std::string name;
  int64_t cnt = 1;
  int64_t idx = 1;
  int64_t size = 0;  // 0: not given
};

// "%s.chunk_%d_of_%d"
std::string chunkName(std::string_view name, int64_t idx, int64_t cnt);

// The chunks of `name` out of `cnt` present in `wdir`, by number, with their sizes. Reads the
// folder once, so the cost follows what is on disk, not `cnt`.
std::map<int64_t, uint64_t> presentChunks(const std::string& wdir, std::string_view name, int64_t cnt);

// The first chunk number from 1 that is not in `present`.
int64_t firstMissing(const std::map<int64_t, uint64_t>& present);

// Removes the chunks of `name` (and those being written), then `wdir` when it is empty.
void cleanup(const std::string& wdir, std::string_view name);

// MD5 of a file as 32 lower-case hex digits; raises when it cannot be read.
std::string fileMD5(const std::string& path);
// MD5 of a text, likewise.
std::string md5Hex(std::string_view data);

struct mergeReply {
  std::string stat = "0";
  int code = 200;
};

struct mergeRequest {
  std::promise<mergeReply> rch;
  std::string store;  // store folder of the upload
  std::string wdir;
  std::string name;
  int64_t limit = 0;
  bool vrfy = false;
  int64_t cnt = 1;

  // Merges the upload and answers on `rch`. Run only by the merge task.
  void exec();
};

struct Config;

// The store folder of an upload: `Store`, or the token's folder in it when `Iso` is on.
std::string storeDir(const Config& cfg, const std::string& token);

// Builds the merge request of an upload; creates the token's store folder when `Iso` is on.
std::unique_ptr<mergeRequest> newMergeRequest(const Config& cfg, const Upload& up, const std::string& wdir);

// Saves the request's chunk and, when the file is complete, has it merged: (code, text).
std::pair<int, std::string> saveChunk(const Config& cfg, Upload& up, const std::string& wdir);

// Hands `req` to the single merge task and waits for its answer.
mergeReply submitMerge(mergeRequest& req);

// Whether a merge of this upload was handed to the merge task and is not answered yet.
bool mergePending(const std::string& wdir, std::string_view name, int64_t cnt);
// Waits until no merge of this upload is pending; returns whether one was.
bool awaitMerge(const std::string& wdir, std::string_view name, int64_t cnt);
// Callers waiting in awaitMerge now, for tests.
inline std::atomic<int> mergeAwaiting{0};

// A file being merged in a store folder is named kMergePrefix and a number; names of uploads
// may not begin with it, so no upload can reach another's file being merged.
inline constexpr std::string_view kMergePrefix = ".parcelo-";
// A chunk being written is named after the chunk, this and a number.
inline constexpr std::string_view kChunkTempInfix = ".tmp";
// The longest such number: 20 digits of a 64-bit counter.
inline constexpr std::size_t kTempNumberDigits = 20;

// How long a request waits for a merged file: looks, and the pause between two.
inline std::atomic<int> mergeWaitLooks{600};
inline std::atomic<int> mergeWaitPauseMs{100};

}  // namespace parcelo
