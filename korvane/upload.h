#pragma once
// The upload store: chunked uploads into it ("/api/upload"), its files under "/dl/", and the
// cleaner that removes stale files from it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/mux.h"
#include "korvane/task.h"
#include "parcelo/parcelo.h"

namespace korvane {

// Null for a token that opens a live session; the refusal otherwise.
using TokenCheck = std::function<base::Error(std::string_view token)>;

// The before-upload hook over a token check: a refused token, or a check that raised (reported),
// gives the reply 401 "无有效访问令牌" as the error, which the upload handler answers with its
// code 403 and that reply's text. The token is left as it is.
parcelo::BeforeUpload checkUploadToken(TokenCheck check);

// The store's files under "/dl/": the path after "/dl/" names a file inside the store, with
// ranges, conditional requests and HEAD. Nothing outside the store is served, by a symbolic link
// either; paths holding ".." segments or NUL are refused with 400 "invalid URL path"; the upload
// queue, when it lies inside the store, is not found. Folders are listed unless the store keeps a
// folder per upload token (`Iso`): token folders must not be found by browsing.
std::shared_ptr<base::http::Handler> storeFiles(const parcelo::Config& up);

// One cleaning pass at `now`: every top-level entry of the store that is not a folder and was
// last modified 24 hours or more before `now` is removed. An entry whose information cannot be
// read is skipped, a failed removal ignored; a store that cannot be opened is raised.
void cleanStore(const std::string& store, std::chrono::system_clock::time_point now);

struct CleanerOptions {
  std::chrono::system_clock::duration period = std::chrono::hours(1);
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  // Null: sleepFor.
  Sleeper sleep;
};

inline constexpr std::string_view kCleanerTask = "store cleaner";
// The cleaner task: a pass at once, then one every period, each under the task's trap (a failed
// pass is reported and ends that pass only). The sleep of the options is not part of it.
TaskSpec storeCleaner(std::string store, CleanerOptions opts = {});
// Stops the cleaner that installUploadHandler started, if any, and waits for it.
void stopStoreCleaner();

namespace detail {
// The token check (null: CheckToken of user management) and the cleaner options that
// installUploadHandler uses from now on (tests).
void SetTokenCheck(TokenCheck check);
void SetCleanerOptions(CleanerOptions opts);
}  // namespace detail

}  // namespace korvane
