#include "base/http/mux.h"

#include <algorithm>
#include <mutex>

#include "base/http/request.h"
#include "base/http/url.h"

namespace base::http {
namespace {

// The clean form of a request path, keeping a trailing slash.
std::string CleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string q = p.front() == '/' ? p : "/" + p;
  std::string np = CleanPath(q);
  if (q.back() == '/' && np != "/") {
    if (q.size() == np.size() + 1 && q.compare(0, np.size(), np) == 0) return q;
    np.push_back('/');
  }
  return np;
}

}  // namespace

Error ServeMux::Handle(const std::string& pattern, std::shared_ptr<Handler> h) {
  if (pattern.empty() || pattern.front() != '/') return NewError("http: invalid pattern");
  if (!h) return NewError("http: nil handler");
  std::unique_lock lock(mu_);
  if (exact_.count(pattern)) return NewError("http: multiple registrations for " + pattern);
  exact_.emplace(pattern, Entry{h, pattern});
  if (pattern.back() == '/') {
    Entry e{h, pattern};
    auto pos = std::find_if(subtree_.begin(), subtree_.end(),
                            [&](const Entry& x) { return x.pattern.size() < pattern.size(); });
    subtree_.insert(pos, std::move(e));
  }
  return nullptr;
}

Error ServeMux::HandleFunc(const std::string& pattern, HandlerFunc f) {
  if (!f) return NewError("http: nil handler");
  return Handle(pattern, MakeHandler(std::move(f)));
}

std::shared_ptr<Handler> ServeMux::Lookup(const std::string& path, std::string& pattern) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) {
    pattern = it->second.pattern;
    return it->second.h;
  }
  for (const Entry& e : subtree_) {
    if (path.compare(0, e.pattern.size(), e.pattern) == 0) {
      pattern = e.pattern;
      return e.h;
    }
  }
  return nullptr;
}

bool ServeMux::ShouldRedirect(const std::string& path) const {
  if (exact_.count(path)) return false;
  if (path.empty() || path.back() == '/') return false;
  return exact_.count(path + "/") > 0;
}

std::shared_ptr<Handler> ServeMux::Match(Request& r, std::string& pattern) const {
  pattern.clear();
  std::shared_lock lock(mu_);
  auto redirect_to = [&](const std::string& path) {
    URL u;
    u.path = path;
    u.raw_query = r.url.raw_query;
    return RedirectHandler(u.String(), 301);
  };
  if (r.method == "CONNECT") {
    if (ShouldRedirect(r.url.path)) return redirect_to(r.url.path + "/");
    std::string p;
    auto h = Lookup(r.url.path, p);
    if (h) pattern = p;
    return h ? h : NotFoundHandler();
  }
  std::string path = CleanRequestPath(r.url.path);
  if (ShouldRedirect(path)) return redirect_to(path + "/");
  if (path != r.url.path) return redirect_to(path);
  std::string p;
  auto h = Lookup(path, p);
  if (!h) return NotFoundHandler();
  pattern = p;
  return h;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.request_uri == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string pattern;
  auto h = Match(r, pattern);
  h->ServeHTTP(w, r);
}

ServeMux& DefaultServeMux() {
  static ServeMux* mux = new ServeMux();
  return *mux;
}

}  // namespace base::http
