/*
 * Serves the upload store. installUploadHandler builds the upload handler from a copy of
 * `config.Upload`, sends its log lines to svcLog, and gates each upload with a token check. It
 * routes "/api/upload" to that handler and "/dl/" to storeFiles, then starts the periodic cleaner
 * task on the store. The token check and the cleaner options are process-wide values guarded by
 * optsMu. The detail setters change them, and installUploadHandler copies them once, so a setter
 * affects only installs that come after it.
 */
#include "korvane/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/http/fs.h"
#include "base/os.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/endpoints.h"
#include "restiva/internal/reply.h"
#include "usermgr/usermgr.h"

namespace korvane {

namespace {

using SysClock = std::chrono::system_clock;

// A ".." segment, by either separator, or a NUL anywhere.
bool unsafePath(std::string_view p) {
  return p.find('\0') != std::string_view::npos || base::http::ContainsDotDot(p);
}

// The queue's path below the store ("/q"), or "" when it lies elsewhere.
std::string queueInStore(const parcelo::Config& up) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path store = fs::weakly_canonical(up.Store, ec);
  if (ec) return {};
  fs::path queue = fs::weakly_canonical(up.Queue, ec);
  if (ec) return {};
  fs::path rel = queue.lexically_relative(store);
  // lexically_relative gives "" when the two paths have different roots, and "." when they are
  // equal. Examples: store "/s" with queue "/s/q" gives "q", which returns "/q". A queue equal to
  // the store gives "/", which hides every "/dl/" path. Queue "/q" gives "../q", which returns ""
  // and hides nothing. A failed canonicalization also returns "", so nothing is hidden.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return rel == "." ? "/" : "";
  return "/" + rel.generic_string();
}

// Guards tokenCheck and cleanerOpts. The detail setters write them and installUploadHandler reads
// them under this lock.
std::mutex optsMu;
TokenCheck tokenCheck;
CleanerOptions cleanerOpts;

// A token of a live session of user management.
base::Error sessionToken(std::string_view token) { return usermgr::CheckToken(token).err; }

}  // namespace

parcelo::BeforeUpload checkUploadToken(TokenCheck check) {
  return [check = std::move(check)](std::string& token, base::http::Request&) -> base::Error {
    base::Error err;
    // A check that raises is caught here, and its error takes the same path as a refusal.
    guardo::Catch([&] { err = check(token); }, &err);
    // Every error, whatever its text, becomes the same 401 final reply. The token is left
    // unchanged and the request is not read.
    if (!err) return nullptr;
    return restiva::internal::FinalReply(401, false, "无有效访问令牌");
  };
}

std::shared_ptr<base::http::Handler> storeFiles(const parcelo::Config& up) {
  auto files = base::http::StripPrefix(
      "/dl/", base::http::FileServer(up.Store, {.beneath = true, .listings = !up.Iso}));
  std::string queue = queueInStore(up);
  return base::http::MakeHandler([files, queue](base::http::ResponseWriter& w, base::http::Request& r) {
    // Both the decoded and the raw path are tested before the file server sees either of them.
    if (unsafePath(r.url.path) || unsafePath(r.url.raw_path)) {
      return base::http::HttpError(w, "invalid URL path", 400);
    }
    if (!queue.empty() && r.url.path.starts_with("/dl/")) {
      // substr(3) keeps the "/" after "/dl", and CleanPath folds "." and "//" segments. For
      // example, "/dl/./q//x" becomes "/q/x" and matches queue "/q". Comparing against queue + "/"
      // keeps "/qq" from matching "/q".
      std::string inner = base::http::CleanPath(r.url.path.substr(3));
      if (queue == "/" || inner == queue || inner.starts_with(queue + "/")) return base::http::NotFound(w, r);
    }
    files->ServeHTTP(w, r);
  });
}

void cleanStore(const std::string& store, SysClock::time_point now) {
  DIR* dir = ::opendir(store.c_str());
  // Raises before the Closer exists, so no stream is left to close.
  if (!dir) guardo::Raise(base::NewPathError("open", store, errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  const int fd = ::dirfd(dir);
  const auto cutoff = now - std::chrono::hours(24);
  // A read failure ends the listing; what was read is still cleaned.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The link itself is examined, not its target. So a link is judged by its own time and removed
    // itself.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Folders are kept, including per-token folders and a queue inside the store.
    if (S_ISDIR(st.st_mode)) continue;
    const auto mtime = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // "<=" removes an entry modified exactly 24 hours before `now`. A failed unlink is ignored.
    if (mtime <= cutoff) ::unlinkat(fd, e->d_name, 0);
  }
}

TaskSpec storeCleaner(std::string store, CleanerOptions opts) {
  if (!opts.clock) opts.clock = SysClock::now;
  return {.name = std::string(kCleanerTask),
          .first_pause = {},
          .interval = std::chrono::duration_cast<std::chrono::milliseconds>(opts.period),
          .pass = [store = std::move(store), clock = std::move(opts.clock)](std::stop_token) {
            // The stop token is not consulted within a pass; a pass always reads the whole
            // listing.
            cleanStore(store, clock());
          }};
}

namespace detail {
void SetTokenCheck(TokenCheck check) {
  std::lock_guard lock(optsMu);
  tokenCheck = std::move(check);
}
void SetCleanerOptions(CleanerOptions opts) {
  std::lock_guard lock(optsMu);
  cleanerOpts = std::move(opts);
}
}  // namespace detail

void installUploadHandler(base::http::ServeMux& mux) {
  auto cfg = std::make_shared<parcelo::Config>(config.Upload);
  auto [h, err] = parcelo::NewHandler(cfg);
  guardo::Assert(err);
  TokenCheck check;
  CleanerOptions opts;
  {
    std::lock_guard lock(optsMu);
    // A null check falls back to the session check of user management. Both values are copied
    // under the lock, so a setter running now cannot tear them.
    check = tokenCheck ? tokenCheck : sessionToken;
    opts = cleanerOpts;
  }
  h->WithLogger([](std::string_view text, const base::Values&) {
    std::string_view line = text;
    // The upload handler already adds a line feed. Exactly one trailing feed is dropped before
    // svcLog.
    if (line.ends_with('\n')) line.remove_suffix(1);
    svcLog("{{mesg}}", "mesg", std::string(line));
  });
  h->OnBeforeUpload(checkUploadToken(std::move(check)));
  guardo::Assert(mux.Handle("/api/upload", h));
  guardo::Assert(mux.Handle("/dl/", storeFiles(*cfg)));
  // One cleaner per process: a later hub (tests) replaces the earlier one's.
  Sleeper sleep = opts.sleep ? std::move(opts.sleep) : sleepFor;
  startTask(storeCleaner(cfg->Store, std::move(opts)), std::move(sleep));
}

void stopStoreCleaner() { stopTask(kCleanerTask); }

}  // namespace korvane
