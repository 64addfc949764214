#pragma once
// What the server holds for its clients, apart from the connections that hold it: one budget of
// the bytes held now (never of room promised for bytes still to come), the spool folder that
// takes bodies the budget has no room for, and the store of one request body read ahead.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/counter.h"
#include "base/error.h"
#include "base/http/multipart.h"
#include "base/thread.h"

namespace base::http::internal {

// Bytes held for every client together: heads, bodies read ahead, body bytes handlers have read,
// queued answers. Its last part is for what a newcomer's small request needs (a head up to 8 KiB,
// a small body), which the server makes room for by shedding the largest holders, so nothing large
// takes it. Admitting and charging are one step (a compare-exchange), so loops that admit at the
// same moment never pass the bound together. A tab is a budget of one holder (a connection): what
// it charges is charged to its parent too, and its Held is what that holder holds.
class Budget {
 public:
  // kSmall: a newcomer's small head and body, which may take all; kBody: everything else (heads past
  // 8 KiB, trailers, body bytes handlers read, answers), which never takes the last part; kAhead:
  // bodies read ahead in memory, which take at most half of the rest, so bodies waiting for their
  // end never leave handlers no room to read theirs.
  enum Use { kSmall, kBody, kAhead };
  Budget(uint64_t total, uint64_t small) : total_(static_cast<int64_t>(total)), small_(static_cast<int64_t>(small)) {}
  explicit Budget(Budget& parent) : parent_(&parent), total_(0), small_(0) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Charges n bytes if they fit the part open to that use.
  bool Charge(Use use, int64_t n) {
    if (parent_) {
      if (!parent_->Charge(use, n)) return false;
      held_.fetch_add(n, std::memory_order_relaxed);
      return true;
    }
    const int64_t limit = use == kSmall ? total_ : use == kBody ? total_ - small_ : (total_ - small_) / 2;
    return ChargeWithin(held_, n, limit);
  }
  // Bytes taken without asking (allocations already admitted by a charge), and bytes given back.
  void Add(int64_t n) {
    if (parent_) parent_->Add(n);
    held_.fetch_add(n, std::memory_order_relaxed);
  }
  void Sub(int64_t n) {
    if (parent_) parent_->Sub(n);
    held_.fetch_sub(n, std::memory_order_relaxed);
  }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> held_{0};
  Budget* const parent_ = nullptr;
  const int64_t total_, small_;
};

// The folder of body files and the bounds of what they hold. A file has no name while it is in
// use (it is unlinked, or never linked), so it is gone once closed, even after a crash.
class Spool {
 public:
  // What a file's bytes count against: bodies read ahead for handlers that read them, or those of
  // handlers that take their body to a file of their own (uploads). Each has its bound, and
  // neither takes the other's room.
  enum Use { kBodies, kUploads };
  using Log = std::function<void(const std::string& line)>;
  using Clock = std::chrono::steady_clock;
  // log takes the lines that name the folder's failures (null: standard error); now is the clock
  // that spaces them.
  Spool(std::string dir, uint64_t bound, uint64_t upload_bound, Log log = nullptr,
        std::function<Clock::time_point()> now = nullptr);
  ~Spool();  // closes what is still to close
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  const std::string& dir() const { return dir_; }
  // Creates the folder, removes the files an earlier run left in it, and writes a file there and
  // removes it: the error names the folder and the system's reason.
  Error Start();
  // A new file for reading and writing, or -1 with ErrSpoolFailed (the reason is logged).
  int Create(Error& err);
  // Writes data to a file at offset at and counts it: ErrSpoolFull when it does not fit the bound
  // of its use, ErrSpoolFailed when it cannot be written; nothing of it is counted then.
  Error Write(int fd, int64_t at, std::string_view data, Use use);
  // Closes a file of n counted bytes and releases them once it is closed. The last close of a
  // large file frees its blocks, which can take the file system long: that is done on a thread
  // of the spool's own, never on the caller's (an event loop).
  void Close(int fd, int64_t n, Use use);
  // Logs a failed operation on the folder with the system's reason, at most once a minute (the
  // failures between are not logged), and returns ErrSpoolFailed, which names neither.
  const Error& Failed(const char* op, int err);
  // Bytes in spool files now, of every use or of one.
  int64_t Bytes() const { return all_.load(std::memory_order_relaxed); }
  int64_t Bytes(Use use) const { return held_[use].load(std::memory_order_relaxed); }

 private:
  struct Closing {
    int fd;
    int64_t n;
    Use use;
  };
  void CloseQueued();
  void Release(int64_t n, Use use);
  // A new file, or -1 with errno in e.
  int Open(int& e);

  std::string dir_;
  const int64_t bound_[2];
  std::atomic<int64_t> held_[2] = {0, 0};
  std::atomic<int64_t> all_{0};
  Log log_;
  std::function<Clock::time_point()> now_;
  std::mutex log_mu_;  // with logged_, last_log_
  bool logged_ = false;
  Clock::time_point last_log_;
  std::mutex mu_;  // with closing_ and closer_on_
  std::vector<Closing> closing_;
  bool closer_on_ = false;  // the closer is at work; it ends once it finds nothing left
  Group closer_;
};

// "http: body spool full": a body needs the spool and its bound is reached.
const Error& ErrSpoolFull();
// "http: body spool failed": the spool could not take a body; what failed is in the log.
const Error& ErrSpoolFailed();

// The files of parsed forms beyond their memory, in the spool, counted against one use. It must
// not outlive the spool.
class SpoolFiles : public FormFiles {
 public:
  SpoolFiles(Spool& spool, Spool::Use use) : spool_(spool), use_(use) {}
  int Create(Error& err) override { return spool_.Create(err); }
  Error Write(int fd, int64_t at, std::string_view data) override { return spool_.Write(fd, at, data, use_); }
  void Close(int fd, int64_t n) override { spool_.Close(fd, n, use_); }

 private:
  Spool& spool_;
  const Spool::Use use_;
};

// One request body read ahead: in memory, charged to the budget, while the budget has room and
// the body is within its memory bound; once either is passed, what it holds moves on into a spool
// file and the rest goes there too. Memory of a large body is the system's again once freed (the
// server fixes the allocator's mapping threshold).
class BodyStore {
 public:
  BodyStore(Budget& budget, Spool& spool) : budget_(budget), spool_(spool) {}
  ~BodyStore() { Clear(); }
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // The next body goes to a file from its first byte, counted against the uploads' bound.
  void ToFile() { to_file_ = true; }
  bool ForFile() const { return to_file_; }
  // Adds bytes, keeping at most memory_most of the body in memory; fails when the spool cannot
  // take them (ErrSpoolFull, or ErrSpoolFailed).
  Error Append(const char* p, size_t n, size_t memory_most);
  // Makes room in memory for a body of n bytes in all, charged for that use, so that Append of
  // up to n bytes takes no more; false when the budget has none.
  bool Reserve(size_t n, Budget::Use use);
  uint64_t size() const { return size_; }
  bool InFile() const { return fd_ >= 0; }
  // Copies bytes from offset off; 0 at the end.
  std::pair<size_t, Error> ReadAt(uint64_t off, std::span<char> out) const;
  // Frees the memory of a body held there and returns the bytes it held, which stay charged to the
  // budget for the caller to give back (a handler that read them holds them now).
  int64_t TakeMemory();
  // Frees the memory and the file; the store is ready for the next body.
  void Clear();

 private:
  // Grows the memory to want bytes if the budget's part for use has room for the growth.
  bool GrowTo(size_t want, Budget::Use use);
  Error Spill();
  Error WriteFile(const char* p, size_t n);

  Budget& budget_;
  Spool& spool_;
  char* mem_ = nullptr;
  size_t cap_ = 0;
  uint64_t size_ = 0;
  int fd_ = -1;
  bool to_file_ = false;
  Spool::Use use_ = Spool::kBodies;  // what the file counts against
};

}  // namespace base::http::internal
