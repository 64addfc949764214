/*
 * Removes the stale top-level files of the upload store and runs that removal as a periodic task.
 * cleanStore is one pass, judging each entry by its own modification time against now minus 24
 * hours. storeCleaner wraps cleanStore in a task spec that reads the options' clock on each pass.
 * startStoreCleaner copies the options from the last detail::SetCleanerOptions call under optsMu,
 * so the lock is released before the task starts.
 */
#include "korvane/tasks/store_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/os.h"
#include "guardo/guardo.h"

namespace korvane {

namespace {

using SysClock = std::chrono::system_clock;

std::mutex optsMu;
CleanerOptions cleanerOpts;

}  // namespace

void cleanStore(const std::string& store, SysClock::time_point now) {
  DIR* dir = ::opendir(store.c_str());
  if (!dir) guardo::Raise(base::NewPathError("open", store, errno));
  // Closes the listing on every exit, including a raise from a later line.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  const int fd = ::dirfd(dir);
  // An entry whose mtime equals the cutoff is removed: with now at 1,800,000,000 s, a file
  // modified at 1,799,913,600 s (exactly 24 h earlier) goes.
  const auto cutoff = now - std::chrono::hours(24);
  // A read failure ends the listing; what was read is still cleaned.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link be judged, and then unlinked, by itself rather than by the
    // file it names.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    const auto mtime = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime <= cutoff) ::unlinkat(fd, e->d_name, 0);
  }
}

TaskSpec storeCleaner(std::string store, CleanerOptions opts) {
  if (!opts.clock) opts.clock = SysClock::now;
  return {.name = std::string(kCleanerTask),
          .first_pause = {},
          .interval = std::chrono::duration_cast<std::chrono::milliseconds>(opts.period),
          .pass = [store = std::move(store), clock = std::move(opts.clock)](std::stop_token) {
            cleanStore(store, clock());
          }};
}

namespace detail {
void SetCleanerOptions(CleanerOptions opts) {
  std::lock_guard lock(optsMu);
  cleanerOpts = std::move(opts);
}
}  // namespace detail

void startStoreCleaner(std::string store) {
  CleanerOptions opts;
  {
    std::lock_guard lock(optsMu);
    opts = cleanerOpts;
  }
  // The sleep option goes to startTask, not into the spec; when it is null, sleepFor is used.
  Sleeper sleep = opts.sleep ? std::move(opts.sleep) : sleepFor;
  startTask(storeCleaner(std::move(store), std::move(opts)), std::move(sleep));
}

void stopStoreCleaner() { stopTask(kCleanerTask); }

}  // namespace korvane
