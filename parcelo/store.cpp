#include "parcelo/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/format.h"
#include "base/http/io.h"
#include "base/os.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "parcelo/parcelo.h"

namespace fs = std::filesystem;

namespace parcelo {

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

[[noreturn]] void raiseErrno(std::string_view op, const std::string& path, int err) {
  guardo::Raise(base::NewPathError(std::string(op), path, err));
}

std::string join(const std::string& dir, std::string_view elem) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += elem;
  return p;
}

// A working folder can be removed by the end of another upload of its token while this one
// makes it: mkdir then finds it present and the check after finds it gone, "File exists".
// Make it again then, as for a chunk file.
void makeDirs(const std::string& dir) {
  for (int tries = 0;; tries++) {
    base::Error err = base::MkdirAll(dir, 0777);  // 0777 before the mask
    if (!err) return;
    const int e = base::ErrnoOf(err);
    if ((e != EEXIST && e != ENOENT) || tries == 10) guardo::Raise(err);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Numbers the temporary files of this process; O_EXCL keeps them apart from any other's.
std::atomic<uint64_t> g_temp_seq{0};

// A new file of its own for one writer: `prefix` and a number no file there has yet. Two
// writers never share one, so neither can truncate or replace what the other writes.
// The working folder is shared by every upload of a token, and the end of one upload removes
// it when it is empty: with `remake`, make it again when it went before the file was made.
std::pair<int, std::string> createOwnFile(const std::string& prefix, const std::string* remake = nullptr) {
  for (int tries = 0;; tries++) {
    std::string path = prefix + std::to_string(g_temp_seq.fetch_add(1) + 1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, path};
    const bool again = errno == EEXIST || (remake && errno == ENOENT);
    if (!again || tries == 10) raiseErrno("open", path, errno);
    if (errno == ENOENT) makeDirs(*remake);
  }
}

// Removes the file at `path` unless it was handed on.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

void writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      raiseErrno("write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) guardo::Raise("md5: init failed");
  }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Hands what is left to read of `fd` to `sink`, piece by piece.
template <class Sink>
void readRest(int fd, const std::string& path, Sink&& sink) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseErrno("read", path, errno);
    }
    if (n == 0) return;
    sink(buf.data(), static_cast<std::size_t>(n));
  }
}

// Appends the whole of `src` to `dst` in the kernel where it can.
void appendFile(int dst, const std::string& src, const std::string& dst_path) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) raiseErrno("open", src, errno);
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, dst, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    raiseErrno("copy " + src + " to", dst_path, errno);
  }
  readRest(in.get(), src, [&](const char* p, std::size_t n) { writeAll(dst, p, n, dst_path); });
}

// Parses a decimal written as "%d" writes it: no sign, no leading zero.
bool parseIndex(std::string_view s, int64_t& v) {
  if (s.empty() || s[0] == '0') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::size_t TextSource::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, text_.size() - off_);
  std::memcpy(buf, text_.data() + off_, k);
  off_ += k;
  return k;
}

const base::Error& ErrReadLimit() {
  static const base::Error err = base::NewError("read limit exceeded");
  return err;
}

bool bodyTooLarge(const base::Error& err) {
  return base::Is(err, ErrReadLimit()) || base::Is(err, base::http::ErrBodyTooLarge());
}

std::string storeDir(const Config& cfg, const std::string& token) {
  return cfg.Iso ? join(cfg.Store, token) : cfg.Store;
}

std::string chunkName(std::string_view name, int64_t idx, int64_t cnt) {
  return base::Sprintf("%s.chunk_%d_of_%d", {std::string(name), idx, cnt});
}

std::map<int64_t, uint64_t> presentChunks(const std::string& wdir, std::string_view name, int64_t cnt) {
  std::map<int64_t, uint64_t> present;
  std::string prefix = std::string(name) + ".chunk_";
  std::string suffix = "_of_" + std::to_string(cnt);
  std::error_code ec;
  fs::directory_iterator it(wdir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return present;
    raiseErrno("open", wdir, ec.value());
  }
  for (; it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (f.size() <= prefix.size() + suffix.size() || f.compare(0, prefix.size(), prefix) != 0 ||
        f.compare(f.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    int64_t idx = 0;
    std::string_view mid(f.data() + prefix.size(), f.size() - prefix.size() - suffix.size());
    if (!parseIndex(mid, idx) || idx > cnt) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    present[idx] = static_cast<uint64_t>(st.st_size);
  }
  if (ec) raiseErrno("read", wdir, ec.value());
  return present;
}

int64_t firstMissing(const std::map<int64_t, uint64_t>& present) {
  int64_t k = 1;
  for (const auto& [idx, size] : present) {
    if (idx != k) break;
    k++;
  }
  return k;
}

void cleanup(const std::string& wdir, std::string_view name) {
  std::string prefix = std::string(name) + ".chunk_";
  std::error_code ec;
  for (fs::directory_iterator it(wdir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (f.compare(0, prefix.size(), prefix) == 0) ::unlink(it->path().c_str());
  }
  ::rmdir(wdir.c_str());
}

std::string fileMD5(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) raiseErrno("open", path, errno);
  MD5 md5;
  readRest(in.get(), path, [&](const char* p, std::size_t n) { md5.update(p, n); });
  return md5.hex();
}

std::string md5Hex(std::string_view data) {
  MD5 md5;
  md5.update(data.data(), data.size());
  return md5.hex();
}

void mergeRequest::exec() {
  mergeReply ans;
  std::string part;
  // Only a merge that came to an outcome removes the chunks: after a failure they stay, so
  // the client can send a chunk again and nothing already stored is lost.
  bool clean = false;
  guardo::Error err = guardo::Catch([&] {
    struct stat st;
    if (::stat(wdir.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      raiseErrno("stat", wdir, errno);
    }
    int fd;
    std::tie(fd, part) = createOwnFile(join(store, kMergePrefix));
    Fd out(fd);
    guardo::Error failed = guardo::Catch([&] {
      for (int64_t i = 1; i <= cnt; i++) appendFile(out.get(), join(wdir, chunkName(name, i, cnt)), part);
      if (out.close() != 0) raiseErrno("close", part, errno);
      if (::stat(part.c_str(), &st) != 0) raiseErrno("stat", part, errno);
    }, [](guardo::Error e) { return e; });
    if (failed) {
      ::unlink(part.c_str());
      ans = {failed->Error(), 500};
      return;
    }
    if (st.st_size == 0) {
      ::unlink(part.c_str());
      ans = {"empty upload", 400};
    } else if (st.st_size > limit) {
      ::unlink(part.c_str());
      ans = {"file too large", 413};
    } else {
      std::string final = join(store, name);
      if (vrfy) final += ".chunk_1_of_1";
      if (::rename(part.c_str(), final.c_str()) != 0) {
        int e = errno;
        ::unlink(part.c_str());
        raiseErrno("rename " + part + " to", final, e);
      }
    }
    clean = true;
  });
  if (err) ans = {err->Error(), 500};
  if (clean) cleanup(wdir, name);
  rch.set_value(std::move(ans));
}

namespace {

// The single merge task and its queue. Senders wait for their answer, so nothing piles up
// beyond the requests being served.
class MergeQueue {
 public:
  MergeQueue()
      : task_([this](std::stop_token st) {
          for (;;) {
            mergeRequest* req = nullptr;
            {
              std::unique_lock lk(mu_);
              if (!cv_.wait(lk, st, [&] { return !q_.empty(); })) return;
              req = q_.front();
              q_.pop_front();
            }
            req->exec();
          }
        }) {}

  void put(mergeRequest* req) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(req);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<mergeRequest*> q_;
  std::jthread task_;  // last: stopped before the queue goes
};

MergeQueue& mergeQueue() {
  static MergeQueue q;
  return q;
}

std::string uploadKey(const std::string& wdir, std::string_view name, int64_t cnt) {
  std::string k = wdir;
  k += '\0';
  k += name;
  k += '\0';
  k += std::to_string(cnt);
  return k;
}

// Uploads whose merge was handed to the merge task and not yet answered.
class PendingMerges {
 public:
  void add(const std::string& key) {
    std::lock_guard lk(mu_);
    keys_.insert(key);
  }
  void done(const std::string& key) {
    {
      std::lock_guard lk(mu_);
      keys_.erase(keys_.find(key));
    }
    cv_.notify_all();
  }
  bool has(const std::string& key) {
    std::lock_guard lk(mu_);
    return keys_.count(key) > 0;
  }
  bool await(const std::string& key) {
    std::unique_lock lk(mu_);
    if (keys_.count(key) == 0) return false;
    ++mergeAwaiting;
    cv_.wait(lk, [&] { return keys_.count(key) == 0; });
    --mergeAwaiting;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<std::string> keys_;
};

PendingMerges& pendingMerges() {
  static PendingMerges p;
  return p;
}

}  // namespace

mergeReply submitMerge(mergeRequest& req) {
  const std::string key = uploadKey(req.wdir, req.name, req.cnt);
  pendingMerges().add(key);
  auto answer = req.rch.get_future();
  mergeQueue().put(&req);
  mergeReply ans = answer.get();
  pendingMerges().done(key);
  return ans;
}

bool mergePending(const std::string& wdir, std::string_view name, int64_t cnt) {
  return pendingMerges().has(uploadKey(wdir, name, cnt));
}

bool awaitMerge(const std::string& wdir, std::string_view name, int64_t cnt) {
  return pendingMerges().await(uploadKey(wdir, name, cnt));
}

std::unique_ptr<mergeRequest> newMergeRequest(const Config& cfg, const Upload& up, const std::string& wdir) {
  auto req = std::make_unique<mergeRequest>();
  req->store = storeDir(cfg, up.token);
  if (cfg.Iso) makeDirs(req->store);
  req->wdir = wdir;
  req->name = up.name;
  req->limit = cfg.Limit;
  req->vrfy = cfg.Verify;
  req->cnt = up.cnt;
  return req;
}

std::pair<int, std::string> saveChunk(const Config& cfg, Upload& up, const std::string& wdir) {
  const std::string chunk = join(wdir, chunkName(up.name, up.idx, up.cnt));
  // Each request writes a file of its own: two copies of one chunk in flight never mix, and
  // the one renamed last is the chunk.
  auto [fd, tmp_path] = createOwnFile(chunk + std::string(kChunkTempInfix), &wdir);
  TempFile own{tmp_path};
  const std::string& tmp = own.path;
  std::string problem;
  {
    Fd out(fd);
    std::optional<MD5> md5;
    if (!up.md5.empty()) md5.emplace();
    std::vector<char> buf(kCopyBuffer);
    int64_t copied = 0;
    // Streams may hand out small pieces: fill the buffer before each write.
    for (bool end = false; !end;) {
      std::size_t n = 0;
      while (n < buf.size()) {
        std::size_t k = up.file->Read(buf.data() + n, buf.size() - n);
        if (k == 0) {
          end = true;
          break;
        }
        n += k;
      }
      if (n == 0) break;
      writeAll(out.get(), buf.data(), n, tmp);
      if (md5) md5->update(buf.data(), n);
      copied += static_cast<int64_t>(n);
    }
    if (up.size > 0 && copied != up.size) {
      problem = "size mismatch";
    } else {
      if (md5) {
        std::string actual = md5->hex();
        if (actual != up.md5) problem = base::Sprintf("md5 mismatch, given: %s, actual: %s", {up.md5, actual});
      }
      if (cfg.Chunk > 0 && copied > cfg.Chunk) {
        problem = base::Sprintf("chunk size %d exceeds limit %d", {copied, cfg.Chunk});
      }
    }
    if (out.close() != 0) raiseErrno("close", tmp, errno);
  }
  if (!problem.empty()) return {400, problem};
  if (::rename(tmp.c_str(), chunk.c_str()) != 0) raiseErrno("rename " + tmp + " to", chunk, errno);
  own.path.clear();

  auto present = presentChunks(wdir, up.name, up.cnt);
  uint64_t sum = 0;
  for (const auto& [idx, size] : present) {
    sum += size;
    if (static_cast<int64_t>(sum) > cfg.Limit) return {413, "file too large"};
  }
  int64_t missing = firstMissing(present);
  if (missing <= up.cnt) return {100, std::to_string(missing)};

  auto req = newMergeRequest(cfg, up, wdir);
  mergeReply ans = submitMerge(*req);
  if (cfg.Verify) return {100, "0"};
  return {ans.code, ans.stat};
}

namespace {

// Whether `path` exists; any failure to tell but its absence is raised.
bool present(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  raiseErrno("stat", path, errno);
}

}  // namespace

std::pair<int, std::string> Handler::recv(Upload& up) {
  const Config& cfg = *cfg_;
  const std::string wdir = join(cfg.Queue, up.token);
  int code = 0;
  std::string text;
  bool fault = false;
  bool chunks_seen = false;  // a status query found chunks of the upload
  guardo::Catch(
      [&] {
        makeDirs(wdir);
        if (up.file) {
          std::tie(code, text) = saveChunk(cfg, up, wdir);
          if (code != 100 && code != 200) return;
          if (text != "0") {
            code = 100;
            return;
          }
          std::string want = join(storeDir(cfg, up.token), up.name);
          if (cfg.Verify) want += ".chunk_1_of_1";
          const int looks = mergeWaitLooks.load();
          for (int i = 0; i < looks; i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mergeWaitPauseMs.load()));
            if (present(want)) {
              code = cfg.Verify ? 100 : 200;
              text = "0";
              return;
            }
          }
          code = 504;
          text = "file processing timeout";
          return;
        }

        auto chunks = presentChunks(wdir, up.name, up.cnt);
        // Every chunk is in, so no file may be there yet: the answer waits for a pending merge
        // of them and looks again.
        if (!chunks.empty() && firstMissing(chunks) > up.cnt && awaitMerge(wdir, up.name, up.cnt)) {
          chunks = presentChunks(wdir, up.name, up.cnt);
        }
        if (!chunks.empty()) {
          // Whether or not a merge of them is pending, these chunks are not the status
          // query's to remove.
          chunks_seen = true;
          int64_t missing = firstMissing(chunks);
          code = 100;
          // Every chunk is in and no merge is pending: the last one failed (and kept them).
          // Sending the last chunk again merges them again.
          text = std::to_string(missing > up.cnt ? up.cnt : missing);
          return;
        }
        const bool confirm = !up.md5.empty() && up.cnt == 1 && up.idx == 1;
        const std::string final = join(storeDir(cfg, up.token), up.name);
        if (present(final)) {
          if (confirm && fileMD5(final) != up.md5) {
            code = 400;
            text = "file md5 mismatch";
          } else {
            code = 200;
            text = "0";
          }
          return;
        }
        const std::string held = final + ".chunk_1_of_1";
        if (!cfg.Verify || !present(held)) {
          code = 404;
          text = "file not found";
        } else if (!confirm) {
          code = 100;
          text = "0";
        } else if (fileMD5(held) == up.md5) {
          if (::rename(held.c_str(), final.c_str()) != 0) raiseErrno("rename " + held + " to", final, errno);
          code = 200;
          text = "0";
        } else {
          ::unlink(held.c_str());
          code = 400;
          text = "file md5 mismatch";
        }
      },
      [&](guardo::Error e) -> guardo::Error {
        if (!e) return e;
        fault = true;
        if (bodyTooLarge(e)) {
          code = 413;
          text = ErrReadLimit()->Error();
        } else {
          if (log_) log_("%s", {e->Error()});
          code = 500;
          text.clear();
        }
        return e;
      });
  if (fault) {
    // Only what this request was writing goes (saveChunk removed it): the chunks stored
    // before stay, so the upload can resume from the status query.
    ::rmdir(wdir.c_str());
  } else if (code == 200 && !chunks_seen) {
    cleanup(wdir, up.name);
  }
  return {code, text};
}

}  // namespace parcelo
