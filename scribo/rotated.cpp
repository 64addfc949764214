// The rotating-file handler. Records are formatted by the logging thread; one thread at a
// time holds the writer role and appends everything queued meanwhile in one write per file
// (group commit), so logging threads never queue on a lock behind each other's system
// calls. Records reach their file in submission order; a record that joined the queue is
// written by the role holder shortly after its logging call returned, and at process exit
// the queue is written out. Compression and pruning of archives run on one housekeeping
// thread per handler.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "base/os.h"
#include "scribo/scribo.h"

namespace scribo {

namespace {

using detail::WriteAll;

constexpr std::int64_t kDefaultSplit = 10485760;
constexpr int kDefaultKeep = 10;
constexpr mode_t kFileMode = 0640;
constexpr size_t kMaxQueued = 4 << 20;  // bytes queued behind a busy writer

Error Sys(std::string op, std::string path, int err) { return base::NewPathError(std::move(op), std::move(path), err); }
// The same for the errno of the call that just failed.
Error SysErrno(const char* op, const std::string& path) {
  int err = errno;
  return Sys(op, path, err);
}

bool PermissionFailure(const Error& err) {
  int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

// Parent folders with 0777 before the process mask.
Error MakeDirs(const std::filesystem::path& dir) { return base::MkdirAll(dir.string(), 0777); }

std::string ArchiveStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[24];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

bool PlainName(std::string_view name) {
  return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A mutex that spins briefly before sleeping: its critical sections are a few copies long.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

class Rotated;
void OnErr(Rotated* failed, const Error& err);

class Rotated : public Handler {
 public:
  Rotated(std::filesystem::path dir, std::int64_t split, int keep)
      : dir_(std::move(dir)), split_(split > 0 ? split : kDefaultSplit), keep_(keep > 0 ? keep : kDefaultKeep) {
    hk_ = std::thread([this] { Housekeep(); });
  }

  ~Rotated() override { Close(); }

  void Emit(LogItem& item) override {
    std::string name = "log";
    if (auto it = item.Attr.find("basename"); it != item.Attr.end()) {
      if (const std::string* t = it->second.text()) {
        std::string_view v = *t;
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
        if (!v.empty()) name = v;
      }
      item.Attr.erase(it);
    }
    std::string text;
    text.reserve(256);
    item.AppendTo(text);
    // The name is joined to the folder: a path would write outside it. Reported here, on
    // the caller's thread, so the frames show who asked.
    if (!PlainName(name)) {
      OnErr(this, base::NewError("invalid base name \"" + name + "\": not a plain file name"));
      WriteAll(STDERR_FILENO, text);
      return;
    }
    Submit(name, text);
  }

  // Appends one formatted record to the file of base. With the writer role free the caller
  // takes it and writes at once; otherwise the record joins the queue, which the role holder
  // writes before it gives the role up. Nobody waits for another thread's system call.
  void Submit(std::string_view base, std::string_view text) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) {
        lock.unlock();
        Forward(base, text);
        return;
      }
      if (!active_) break;
      if (batch_.size() < kMaxQueued) {
        entries_.push_back({std::string(base), batch_.size(), text.size()});
        batch_.append(text);
        return;
      }
      // A stalled writer must not pile up memory without bound.
      ++waiters_;
      changed_.wait(lock);
      --waiters_;
    }
    active_ = true;
    owner_ = std::this_thread::get_id();
    lock.unlock();
    Append(base, text);
    Drain();
  }

  const std::filesystem::path& Dir() const { return dir_; }

  // True for the first caller only.
  bool ClaimFailover() { return !failing_over_.exchange(true); }

  // Returns once every record submitted before the call is in its file.
  void Sync() {
    std::unique_lock lock(mu_);
    ++waiters_;
    changed_.wait(lock, [&] { return !active_ || owner_ == std::this_thread::get_id(); });
    --waiters_;
  }

  // Records submitted from now on go to the handler that replaced this one. A writer at work
  // writes out the queue into the files first; when the writer or the housekeeping thread
  // itself closes the handler (the failover after a failure here), what is left goes to the
  // replacement instead and pending archives stay as they are. Otherwise the archives handed
  // to housekeeping are compressed before Close returns.
  void Close() override {
    const auto me = std::this_thread::get_id();
    bool failover = false;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      failover = forward_ = me == hk_.get_id() || (active_ && owner_ == me);
      if (active_ && owner_ != me) {
        ++waiters_;
        changed_.wait(lock, [&] { return !active_; });
        --waiters_;
      }
    }
    // No other thread can take the writer role now.
    for (auto& [base, f] : files_) ::close(f.fd);
    files_.clear();
    {
      std::lock_guard lock(hk_mu_);
      hk_stop_ = true;
      if (failover) hk_queue_.clear();
    }
    hk_cv_.notify_all();
    if (hk_.joinable()) {
      if (hk_.get_id() == std::this_thread::get_id()) {
        hk_.detach();
      } else {
        hk_.join();
      }
    }
  }

 private:
  struct File {
    int fd = -1;
    std::string path;
    std::int64_t size = 0;
  };
  struct Entry {
    std::string base;
    size_t off;
    size_t len;
  };

  // Writes what other threads queued while this thread held the role, then gives it up.
  void Drain() {
    std::string batch;
    std::vector<Entry> entries;
    for (;;) {
      std::unique_lock lock(mu_);
      if (entries_.empty()) {
        active_ = false;
        owner_ = {};
        bool notify = waiters_ > 0;
        lock.unlock();
        if (notify) changed_.notify_all();
        return;
      }
      batch.swap(batch_);
      entries.swap(entries_);
      bool notify = waiters_ > 0;
      lock.unlock();
      if (notify) changed_.notify_all();
      WriteBatch(batch, entries);
      batch.clear();
      entries.clear();
    }
  }

  // Consecutive records of one file go out in one write, cut where the file must rotate. A
  // handler closed by another thread still gets the queue into its files (Close waits for
  // that); one closed by this writer on a failure hands the rest on.
  void WriteBatch(const std::string& batch, const std::vector<Entry>& entries) {
    size_t i = 0;
    while (i < entries.size()) {
      if (forward_now()) {
        for (; i < entries.size(); ++i) Forward(entries[i].base, std::string_view(batch).substr(entries[i].off, entries[i].len));
        return;
      }
      const std::string& base = entries[i].base;
      File* f = Open(base, std::string_view(batch).substr(entries[i].off, entries[i].len));
      if (f == nullptr) {
        ++i;
        continue;
      }
      size_t j = i;
      std::int64_t size = f->size;
      size_t len = 0;
      while (j < entries.size() && entries[j].base == base) {
        len += entries[j].len;
        size += static_cast<std::int64_t>(entries[j].len);
        ++j;
        if (size >= split_) break;
      }
      WriteFile(base, *f, std::string_view(batch).substr(entries[i].off, len));
      i = j;
    }
  }

  bool closed_now() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool forward_now() {
    std::lock_guard lock(mu_);
    return forward_;
  }

  void Append(std::string_view base, std::string_view text) {
    File* f = Open(base, text);
    if (f != nullptr) WriteFile(std::string(base), *f, text);
  }

  void WriteFile(const std::string& base, File& f, std::string_view data) {
    WriteAll(f.fd, data);  // write errors are dropped with the record
    f.size += static_cast<std::int64_t>(data.size());
    if (f.size >= split_) Rotate(base, f);
  }

  // The open file of base, opened on first use. On failure the record in text is reported
  // instead of being lost: to the replacement handler or to standard error.
  File* Open(std::string_view base, std::string_view text) {
    auto it = files_.find(std::string(base));
    if (it != files_.end()) return &it->second;
    std::filesystem::path path = dir_ / std::string(base);
    Error err = MakeDirs(path.parent_path());
    int fd = -1;
    if (!err) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      if (fd < 0) err = SysErrno("open", path.string());
    }
    struct stat st;
    if (!err && ::fstat(fd, &st) != 0) {
      err = SysErrno("stat", path.string());
      ::close(fd);
    }
    if (err) {
      OnErr(this, err);
      if (closed_now()) {
        Forward(base, text);
      } else {
        WriteAll(STDERR_FILENO, text);
      }
      return nullptr;
    }
    File& f = files_[std::string(base)];
    f.fd = fd;
    f.path = path.string();
    f.size = st.st_size;
    return &f;
  }

  // Renames a full file to its archive name and hands the name to housekeeping; the next
  // record of base opens a new file. When the rename fails the file stays open and in use.
  // f is not touched after a failure report: the report may close this handler.
  void Rotate(const std::string& base, File& f) {
    const std::string path = f.path;
    const int fd = f.fd;
    std::string stamped = path + "." + ArchiveStamp();
    // Two rotations within one second get distinct names that sort after the first.
    std::string target = stamped;
    for (int n = 1; Exists(target) || Exists(target + ".gz"); ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "_%03d", n);
      target = stamped + suffix;
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
      OnErr(this, SysErrno("rename", path));
      return;
    }
    files_.erase(base);
    {
      std::lock_guard lock(hk_mu_);
      if (!hk_stop_) hk_queue_.push_back(path);
    }
    hk_cv_.notify_one();
    if (::close(fd) != 0) OnErr(this, SysErrno("close", path));
  }

  // The record of a closed handler goes to the handler that replaced it.
  void Forward(std::string_view base, std::string_view text) {
    Handler* h = DefaultHandler();
    if (auto* r = dynamic_cast<Rotated*>(h); r != nullptr && r != this) {
      r->Submit(base, text);
    } else {
      WriteAll(STDERR_FILENO, text);
    }
  }

  void Housekeep() {
    for (;;) {
      std::string path;
      {
        std::unique_lock lock(hk_mu_);
        hk_cv_.wait(lock, [&] { return hk_stop_ || !hk_queue_.empty(); });
        if (hk_queue_.empty()) return;  // stopped, and nothing left to compress
        path = std::move(hk_queue_.front());
        hk_queue_.pop_front();
      }
      Archive(path);
    }
  }

  // Compresses the plain archives of path and prunes the oldest beyond keep.
  void Archive(const std::string& path) {
    std::filesystem::path p(path);
    std::string dir = p.parent_path().string();
    std::string prefix = p.filename().string() + ".";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() > prefix.size() && n.starts_with(prefix)) names.emplace_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> archives;
    for (const std::string& n : names) {
      std::string full = dir + "/" + n;
      if (n.ends_with(".gz")) {
        archives.push_back(full);
        continue;
      }
      if (Error err = Gzip(full, full + ".gz")) {
        OnErr(this, err);
        continue;
      }
      ::unlink(full.c_str());
      archives.push_back(full + ".gz");
    }
    std::sort(archives.begin(), archives.end());
    size_t drop = archives.size() >= static_cast<size_t>(keep_) ? archives.size() - static_cast<size_t>(keep_) + 1 : 0;
    for (size_t i = 0; i < drop; ++i) ::unlink(archives[i].c_str());
  }

  static Error Gzip(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return SysErrno("open", src);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (out < 0) {
      Error err = SysErrno("open", dst);
      ::close(in);
      return err;
    }
    z_stream zs{};
    // 15 window bits + 16: a gzip stream.
    deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
    Error err;
    for (bool done = false; !done && !err;) {
      ssize_t n = ::read(in, ibuf.data(), ibuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = SysErrno("read", src);
        break;
      }
      done = n == 0;
      zs.next_in = ibuf.data();
      zs.avail_in = static_cast<uInt>(n);
      do {
        zs.next_out = obuf.data();
        zs.avail_out = static_cast<uInt>(obuf.size());
        deflate(&zs, done ? Z_FINISH : Z_NO_FLUSH);
        size_t have = obuf.size() - zs.avail_out;
        for (size_t off = 0; off < have && !err;) {
          ssize_t w = ::write(out, obuf.data() + off, have - off);
          if (w < 0) {
            if (errno == EINTR) continue;
            err = SysErrno("write", dst);
          } else {
            off += static_cast<size_t>(w);
          }
        }
      } while (zs.avail_out == 0 && !err);
    }
    deflateEnd(&zs);
    ::close(in);
    if (::close(out) != 0 && !err) err = SysErrno("close", dst);
    if (err) ::unlink(dst.c_str());  // never leave a truncated archive behind
    return err;
  }

  const std::filesystem::path dir_;
  const std::int64_t split_;
  const int keep_;

  AdaptiveMutex mu_;  // guards the fields below up to files_
  std::condition_variable_any changed_;  // the queue was taken or the role given up
  int waiters_ = 0;
  bool active_ = false;
  bool closed_ = false;
  bool forward_ = false;  // closed by the writer itself: the rest of the queue goes elsewhere
  std::thread::id owner_;
  std::string batch_;
  std::vector<Entry> entries_;

  std::unordered_map<std::string, File> files_;  // only the writer role touches it
  std::atomic<bool> failing_over_{false};

  std::mutex hk_mu_;
  std::condition_variable hk_cv_;
  std::deque<std::string> hk_queue_;
  bool hk_stop_ = false;
  std::thread hk_;
};

void OnErr(Rotated* failed, const Error& err) {
  if (!err) return;
  std::string report = "ERROR: scribo: " + err->Error() + "\n";
  if (!PermissionFailure(err)) {
    for (const std::string& f : guardo::Frames(guardo::Stack::Here(), {"scribo::"})) {
      report += "   " + f + "\n";
    }
    WriteAll(STDERR_FILENO, report);
    return;
  }
  WriteAll(STDERR_FILENO, report);
  // Only the process-wide handler is replaced, and only once: the writer and the
  // housekeeping thread may both fail at the same time.
  if (DefaultHandler() != failed || !failed->ClaimFailover()) return;
  failed->Close();
  // Others may write in the shared temporary folder and could have laid out files there for
  // the records: a folder of this process's own, made afresh with 0700, holds the files and
  // their archives instead.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/scribo-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    WriteAll(STDERR_FILENO, "ERROR: scribo: " + SysErrno("mkdtemp", dir)->Error() + "\n");
    SwapHandler(nullptr);
    return;
  }
  auto [h, herr] = RotatedHandler(dir, 0, 0);
  if (!herr) WriteAll(STDERR_FILENO, "ERROR: scribo: records go to " + dir + " from now on\n");
  SwapHandler(herr ? nullptr : h);
}

void SyncAtExit() {
  if (auto* r = dynamic_cast<Rotated*>(DefaultHandler())) r->Sync();
}

}  // namespace

std::string LogFolder() {
  auto* r = dynamic_cast<Rotated*>(DefaultHandler());
  if (r == nullptr) return "";
  r->Sync();
  // Handlers are never freed, so the one just synced may be asked again after a failover.
  r = dynamic_cast<Rotated*>(DefaultHandler());
  return r ? r->Dir().string() : "";
}

HandlerResult RotatedHandler(const std::string& dir, std::int64_t split, int keep) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(SyncAtExit); });
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return {nullptr, Sys("abs", dir, ec.value())};
  if (Error err = MakeDirs(abs)) return {nullptr, err};
  return {std::make_shared<Rotated>(abs.lexically_normal(), split, keep), nullptr};
}

}  // namespace scribo
