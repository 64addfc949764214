/*
 * Builds the HTTP side of the upload store. installUploadHandler copies the upload configuration,
 * makes a parcelo handler on it, sends its log lines to the service log, puts a token-check hook
 * before each upload and mounts the handler at "/api/upload". It then mounts storeFiles at "/dl/"
 * and starts the store cleaner on the same store. The token check is taken under optsMu at install
 * time: the one set through detail::SetTokenCheck, else user management's session check.
 */
#include "korvane/api/upload.h"

#include <filesystem>
#include <mutex>

#include "base/http/fs.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/conf.h"
#include "korvane/tasks/store_cleaner.h"
#include "restiva/reply.h"
#include "usermgr/usermgr.h"

namespace korvane {

namespace {

// A ".." segment, by either separator, or a NUL anywhere.
bool unsafePath(std::string_view p) {
  return p.find('\0') != std::string_view::npos || base::http::ContainsDotDot(p);
}

// The queue's path below the store ("/q"), or "" when it lies elsewhere.
std::string queueInStore(const parcelo::Config& up) {
  namespace fs = std::filesystem;
  // weakly_canonical resolves the parts that exist, links included. A queue that reaches the store
  // through a link is therefore still found inside it. On any error the result is "", which hides
  // nothing.
  std::error_code ec;
  fs::path store = fs::weakly_canonical(up.Store, ec);
  if (ec) return {};
  fs::path queue = fs::weakly_canonical(up.Queue, ec);
  if (ec) return {};
  fs::path rel = queue.lexically_relative(store);
  // Empty rel means the paths share no root. "." means the queue is the store itself, so "/" hides
  // everything under "/dl/". A leading ".." means the queue lies outside the store. For example,
  // store /h/s with queue /h/s/q gives "q", which becomes "/q".
  if (rel.empty() || rel == "." || *rel.begin() == "..") return rel == "." ? "/" : "";
  return "/" + rel.generic_string();
}

// Guards tokenCheck, which SetTokenCheck writes and installUploadHandler reads.
std::mutex optsMu;
TokenCheck tokenCheck;

// A token of a live session of user management.
base::Error sessionToken(std::string_view token) { return usermgr::CheckToken(token).err; }

}  // namespace

parcelo::BeforeUpload checkUploadToken(TokenCheck check) {
  // A check that raises is caught into err. Every failure, raised or returned, gives the same 401
  // refusal, so a client cannot tell a broken check from a bad token.
  return [check = std::move(check)](std::string& token, base::http::Request&) -> base::Error {
    base::Error err;
    guardo::Catch([&] { err = check(token); }, &err);
    if (!err) return nullptr;
    return restiva::Refuse(401, "无有效访问令牌");
  };
}

std::shared_ptr<base::http::Handler> storeFiles(const parcelo::Config& up) {
  auto files = base::http::StripPrefix(
      "/dl/", base::http::FileServer(up.Store, {.beneath = true, .listings = !up.Iso}));
  std::string queue = queueInStore(up);
  return base::http::MakeHandler([files, queue](base::http::ResponseWriter& w, base::http::Request& r) {
    // Both the decoded and the raw path are tested, so an encoded separator such as "..%2f" is
    // refused as well.
    if (unsafePath(r.url.path) || unsafePath(r.url.raw_path)) {
      return base::http::HttpError(w, "invalid URL path", 400);
    }
    if (!queue.empty() && r.url.path.starts_with("/dl/")) {
      // substr(3) keeps the leading slash, so "/dl/q/good/x" becomes "/q/good/x". Comparing
      // against queue + "/" keeps a sibling such as "/qx" visible.
      std::string inner = base::http::CleanPath(r.url.path.substr(3));
      if (queue == "/" || inner == queue || inner.starts_with(queue + "/")) return base::http::NotFound(w, r);
    }
    files->ServeHTTP(w, r);
  });
}

namespace detail {
void SetTokenCheck(TokenCheck check) {
  std::lock_guard lock(optsMu);
  tokenCheck = std::move(check);
}
}  // namespace detail

void installUploadHandler(base::http::ServeMux& mux) {
  auto cfg = std::make_shared<parcelo::Config>(config.Upload);
  auto [h, err] = parcelo::NewHandler(cfg);
  guardo::Assert(err);
  TokenCheck check;
  {
    std::lock_guard lock(optsMu);
    // Read once: a later SetTokenCheck does not change a handler that is already installed.
    check = tokenCheck ? tokenCheck : sessionToken;
  }
  h->WithLogger([](std::string_view text, const base::Values&) {
    std::string_view line = text;
    // Strips one trailing newline so that each message reaches the service log without its line
    // end.
    if (line.ends_with('\n')) line.remove_suffix(1);
    svcLog("{{mesg}}", "mesg", std::string(line));
  });
  h->OnBeforeUpload(checkUploadToken(std::move(check)));
  guardo::Assert(mux.Handle("/api/upload", h));
  guardo::Assert(mux.Handle("/dl/", storeFiles(*cfg)));
  startStoreCleaner(cfg->Store);
}

}  // namespace korvane
