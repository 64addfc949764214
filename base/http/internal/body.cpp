/*
 * Keeps request bodies within a memory budget and moves them to unnamed files in one folder when
 * they outgrow it. Spool owns the folder and per-use byte counts: Open makes files, Write counts
 * bytes before writing, and Close gives the count back only once the file is closed, queueing
 * files of 1 MiB or more for closer_. BodyStore holds one body in a growing buffer until the
 * budget or memory bound refuses, then Spill copies it into a spool file that takes every later
 * byte. Folder failures go through Failed, which logs at most once a minute.
 */
#include "base/http/internal/body.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>

#include "base/os.h"

namespace base::http::internal {
namespace {

// A named spool file lives only between its creation and its unlinking (where the file system
// has no unnamed files): what a crash leaves in between has this name and six more characters.
constexpr std::string_view kStaleName = "http-body-";
// Files smaller than this close on the caller's thread: their blocks are few.
constexpr int64_t kCloseAside = 1 << 20;

}  // namespace

const Error& ErrSpoolFull() {
  static const Error e = NewError("http: body spool full");
  return e;
}

const Error& ErrSpoolFailed() {
  static const Error e = NewError("http: body spool failed");
  return e;
}

// Bounds are clamped to INT64_MAX so that the largest uint64_t stays positive in the signed
// counters.
Spool::Spool(std::string dir, uint64_t bound, uint64_t upload_bound, Log log, std::function<Clock::time_point()> now)
    : dir_(std::move(dir)),
      bound_{static_cast<int64_t>(std::min<uint64_t>(bound, INT64_MAX)),
             static_cast<int64_t>(std::min<uint64_t>(upload_bound, INT64_MAX))},
      log_(std::move(log)),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

Error Spool::Start() {
  auto named = [&](const std::string& why) { return NewError("spool folder " + dir_ + ": " + why); };
  if (Error e = MkdirAll(dir_, 0700)) return named(e->Error());
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return named("open: " + ErrnoText(errno));
  // Only names shaped like Open's fallback files, the prefix plus six characters with no dot, are
  // removed.
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() == kStaleName.size() + 6 && name.starts_with(kStaleName) &&
        name.find('.') == std::string_view::npos)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
  // A folder that takes no file would fail every body that needs it, in silence but for the log.
  int e = 0;
  const int fd = Open(e);
  if (fd < 0) return named("create a file: " + ErrnoText(e));
  static const char block[4096] = {};
  ssize_t w;
  // Writing a block, not just creating a file, checks that the folder takes data; the file
  // vanishes on close, having no name.
  do w = ::pwrite(fd, block, sizeof block, 0);
  while (w < 0 && errno == EINTR);
  e = w < 0 ? errno : ENOSPC;
  ::close(fd);
  if (w != static_cast<ssize_t>(sizeof block)) return named("write a file: " + ErrnoText(e));
  return nullptr;
}

// EOPNOTSUPP, EISDIR or EINVAL mean no O_TMPFILE here, so a named file is made and unlinked at
// once; ENOENT on the first attempt recreates the folder and tries once more.
int Spool::Open(int& e) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    e = errno;
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) {
      std::string path = dir_ + "/" + std::string(kStaleName) + "XXXXXX";
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0) {
        ::unlink(path.c_str());
        return fd;
      }
      e = errno;
    }
    // The folder was removed while the server ran: it is made again.
    if (e != ENOENT || attempt > 0 || MkdirAll(dir_, 0700)) return -1;
  }
  return -1;
}

int Spool::Create(Error& err) {
  int e = 0;
  const int fd = Open(e);
  if (fd < 0) err = Failed("create a file", e);
  return fd;
}

// The first failure is always logged; the lock is dropped before writing the line so a slow log
// never holds other failing callers.
const Error& Spool::Failed(const char* op, int err) {
  const Clock::time_point now = now_();
  std::unique_lock lock(log_mu_);
  if (logged_ && now - last_log_ < std::chrono::minutes(1)) return ErrSpoolFailed();
  logged_ = true;
  last_log_ = now;
  lock.unlock();
  const std::string line = "http: spool folder " + dir_ + ": " + op + ": " + ErrnoText(err);
  if (log_) log_(line);
  else std::cerr << line << "\n";
  return ErrSpoolFailed();
}

Error Spool::Write(int fd, int64_t at, std::string_view data, Use use) {
  const auto n = static_cast<int64_t>(data.size());
  if (n == 0) return nullptr;
  // All of data is charged before any write; a failed write releases all of it, even bytes already
  // in the file.
  if (!ChargeWithin(held_[use], n, bound_[use])) return ErrSpoolFull();
  all_.fetch_add(n, std::memory_order_relaxed);
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int e = w < 0 ? errno : ENOSPC;
      Release(n, use);
      return Failed("write", e);
    }
    data.remove_prefix(static_cast<size_t>(w));
    at += w;
  }
  return nullptr;
}

void Spool::Release(int64_t n, Use use) {
  held_[use].fetch_sub(n, std::memory_order_relaxed);
  all_.fetch_sub(n, std::memory_order_relaxed);
}

Spool::~Spool() { closer_.Wait(); }  // it closes what was queued before it ends

// If a closer is already at work the entry just waits in the queue; its bytes stay counted until
// it is closed.
void Spool::Close(int fd, int64_t n, Use use) {
  if (n >= kCloseAside) {
    std::lock_guard lock(mu_);
    closing_.push_back({fd, n, use});
    if (closer_on_) return;
    closer_on_ = !closer_.Go([this] { CloseQueued(); });
    if (closer_on_) return;
    closing_.pop_back();  // no thread to be had: closed here after all
  }
  ::close(fd);
  Release(n, use);
}

// Swaps the queue out under the lock and closes without it, so Close can keep queueing; closer_on_
// is cleared only when a check under the lock finds nothing, so no entry is left without a closer.
void Spool::CloseQueued() {
  std::unique_lock lock(mu_);
  while (!closing_.empty()) {
    std::vector<Closing> now;
    now.swap(closing_);
    lock.unlock();
    for (const Closing& c : now) {
      ::close(c.fd);
      Release(c.n, c.use);
    }
    lock.lock();
  }
  closer_on_ = false;
}

Error BodyStore::Append(const char* p, size_t n, size_t memory_most) {
  if (n == 0) return nullptr;
  if (fd_ < 0 && to_file_) {
    use_ = Spool::kUploads;
    if (Error e = Spill()) return e;
  }
  if (fd_ >= 0) return WriteFile(p, n);
  if (size_ + n > cap_) {
    // Geometric growth within the memory bound; past it, or past the budget, the body spills.
    size_t want = std::max<size_t>(size_ + n, std::min<size_t>(std::max<size_t>(cap_ * 2, 4096), memory_most));
    // With cap 4096, 4000 bytes held, n 200 and memory_most 1 MiB, want = max(4200, min(8192, 1
    // MiB)) = 8192; with memory_most 4100 the body spills instead.
    if (size_ + n > memory_most || !GrowTo(want, Budget::kAhead)) {
      if (Error e = Spill()) return e;
      return WriteFile(p, n);
    }
  }
  std::memcpy(mem_ + size_, p, n);
  size_ += n;
  return nullptr;
}

bool BodyStore::Reserve(size_t n, Budget::Use use) {
  if (n <= cap_ || fd_ >= 0 || to_file_) return true;
  return GrowTo(n, use);
}

// Only the growth is charged; a failed realloc returns it before throwing.
bool BodyStore::GrowTo(size_t want, Budget::Use use) {
  if (!budget_.Charge(use, static_cast<int64_t>(want - cap_))) return false;
  void* q = std::realloc(mem_, want);
  if (!q) {
    budget_.Sub(static_cast<int64_t>(want - cap_));
    throw std::bad_alloc();
  }
  mem_ = static_cast<char*>(q);
  cap_ = want;
  return true;
}

// From here size_ counts file bytes; the memory's whole capacity goes back to the budget.
Error BodyStore::Spill() {
  Error err;
  int fd = spool_.Create(err);
  if (fd < 0) return err;
  fd_ = fd;
  const uint64_t had = size_;
  size_ = 0;
  Error e = WriteFile(mem_, static_cast<size_t>(had));
  std::free(mem_);
  budget_.Sub(static_cast<int64_t>(cap_));
  mem_ = nullptr;
  cap_ = 0;
  return e;
}

Error BodyStore::WriteFile(const char* p, size_t n) {
  if (Error e = spool_.Write(fd_, static_cast<int64_t>(size_), std::string_view(p, n), use_)) return e;
  size_ += n;
  return nullptr;
}

// A file read may return fewer bytes than asked, so callers loop; ending before size_ is reported
// as EIO.
std::pair<size_t, Error> BodyStore::ReadAt(uint64_t off, std::span<char> out) const {
  if (off >= size_ || out.empty()) return {0, nullptr};
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - off));
  if (fd_ < 0) {
    std::memcpy(out.data(), mem_ + off, n);
    return {n, nullptr};
  }
  for (;;) {
    ssize_t r = ::pread(fd_, out.data(), n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {0, spool_.Failed("read", errno)};
    if (r == 0) return {0, spool_.Failed("read", EIO)};  // shorter than written
    return {static_cast<size_t>(r), nullptr};
  }
}

int64_t BodyStore::TakeMemory() {
  if (!mem_) return 0;
  const int64_t kept = static_cast<int64_t>(size_);
  std::free(mem_);
  // With cap 8192 and 5000 held, 3192 go back and 5000 stay charged; a body in a file returns 0.
  budget_.Sub(static_cast<int64_t>(cap_) - kept);
  mem_ = nullptr;
  cap_ = 0;
  size_ = 0;
  return kept;
}

void BodyStore::Clear() {
  if (mem_) {
    std::free(mem_);
    budget_.Sub(static_cast<int64_t>(cap_));
  }
  if (fd_ >= 0) spool_.Close(fd_, static_cast<int64_t>(size_), use_);
  mem_ = nullptr;
  cap_ = 0;
  size_ = 0;
  fd_ = -1;
  // Resetting to_file_ makes ToFile hold for one body only.
  to_file_ = false;
  use_ = Spool::kBodies;
}

}  // namespace base::http::internal
