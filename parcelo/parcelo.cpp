/*
 * Makes the upload handler. NewHandler fills defaults under the temporary folder when no
 * configuration is given, creates the queue and store folders, and starts rate control. A handler
 * logs formatted lines to stdout until WithLogger replaces that with a function that receives
 * finished text.
 */
#include "parcelo/parcelo.h"

#include <cstdio>
#include <filesystem>

#include "base/os.h"
#include "parcelo/ratectl.h"

namespace parcelo {

namespace {

std::string withLineFeed(std::string_view s) {
  std::string t(s);
  // Adds a line feed only when one is missing: "" becomes "\n" and "a\n" stays as it is.
  if (t.empty() || t.back() != '\n') t += '\n';
  return t;
}

void defaultLog(std::string_view format, const base::Values& args) {
  std::string text = withLineFeed(base::Sprintf(format, args));
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushes after each line, so messages appear at once even when stdout is a pipe.
  std::fflush(stdout);
}

base::Error makeDirs(const std::string& dir) { return base::MkdirAll(dir, 0777); }

std::string tempDir() {
  std::string dir = base::TempDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string Reply::Error() const { return base::Sprintf("HTTP/%d %s", {Code, Mesg}); }

Handler::Handler(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)), log_(defaultLog) {}

Handler& Handler::WithLogger(LogFunc log) {
  log_ = [log = std::move(log)](std::string_view format, const base::Values& args) {
    // The line feed goes onto the format before formatting. The arguments given to `log` are empty
    // because the text is already finished.
    log(base::Sprintf(withLineFeed(format), args), {});
  };
  return *this;
}

Handler& Handler::OnBeforeUpload(BeforeUpload hook) {
  auth_ = std::move(hook);
  return *this;
}

std::pair<std::shared_ptr<Handler>, base::Error> NewHandler(std::shared_ptr<Config> cfg) {
  if (!cfg) {
    cfg = std::make_shared<Config>();
    std::string tmp = tempDir();
    cfg->Queue = tmp + "/parcelo/queue";
    cfg->Store = tmp + "/parcelo";
    cfg->CORS = true;
    // 1048576 bytes is 1 MiB.
    cfg->Limit = 1048576;
  }
  for (const std::string* dir : {&cfg->Queue, &cfg->Store}) {
    // The queue is made first. The first failure returns a null handler with that error.
    if (base::Error err = makeDirs(*dir)) return {nullptr, err};
  }
  if (cfg->Conns > 0) cfg->rc = std::make_shared<RateControl>(cfg->Conns);
  return {std::make_shared<Handler>(cfg), nullptr};
}

}  // namespace parcelo
