/*
 * Routes requests to handlers by path. Handle stores every pattern in exact_ under mu_. Patterns
 * with wildcards go to wild_, ordered by literal segment count and then by length; patterns ending
 * in '/' go to subtree_, longest first. Match cleans the path or redirects, then Lookup tries an
 * exact match, then the wildcards, then the subtree prefixes, in that order. Prepare matches once
 * and stores the handler on the request, and ServeHTTP uses it once or matches again.
 */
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
    // "/a/b/../c/" cleans to "/a/c" and gets "/a/c/", while "/a/" is already clean and is returned
    // as it is.
    if (q.size() == np.size() + 1 && q.compare(0, np.size(), np) == 0) return q;
    np.push_back('/');
  }
  return np;
}

// Drops one leading '/' and keeps empty segments: "/a/b/" gives ["a","b",""] and "/" gives [""].
std::vector<std::string> Segments(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "{}" is not a wildcard; "{...}" is a plain wildcard named "...", because a rest segment needs a
// name before the dots.
bool IsWildSeg(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }
bool IsRestSeg(const std::string& s) { return IsWildSeg(s) && s.size() > 5 && s.compare(s.size() - 4, 4, "...}") == 0; }
// "{id}" gives "id" and "{path...}" gives "path".
std::string WildName(const std::string& s) { return s.substr(1, s.size() - (IsRestSeg(s) ? 5 : 2)); }

}  // namespace

Error ServeMux::Handle(const std::string& pattern, std::shared_ptr<Handler> h) {
  if (pattern.empty() || pattern.front() != '/') return NewError("http: invalid pattern");
  if (!h) return NewError("http: nil handler");
  std::unique_lock lock(mu_);
  if (exact_.count(pattern)) return NewError("http: multiple registrations for " + pattern);
  // Each segment must be either free of braces, which counts as a literal, or a whole wildcard; a
  // rest wildcard may only be the last segment.
  if (pattern.find('{') != std::string::npos) {
    Wild wd{h, pattern, Segments(pattern), 0};
    for (size_t i = 0; i < wd.segs.size(); ++i) {
      const std::string& seg = wd.segs[i];
      if (seg.find_first_of("{}") == std::string::npos) {
        ++wd.literals;
      } else if (!IsWildSeg(seg) || (IsRestSeg(seg) && i + 1 != wd.segs.size())) {
        return NewError("http: invalid pattern " + pattern);
      }
    }
    // The null handler keeps this pattern out of exact lookups; Lookup skips entries without one.
    exact_.emplace(pattern, Entry{nullptr, pattern});  // refuses a second registration only
    // More literal segments win, then the longer pattern; equal patterns keep registration order.
    auto pos = std::find_if(wild_.begin(), wild_.end(), [&](const Wild& x) {
      return x.literals < wd.literals || (x.literals == wd.literals && x.pattern.size() < pattern.size());
    });
    wild_.insert(pos, std::move(wd));
    return nullptr;
  }
  exact_.emplace(pattern, Entry{h, pattern});
  // Kept longest first, so Lookup's first prefix match is the longest one.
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

// Expects mu_ to be held by the caller. Path values go onto r only for the pattern that matches.
std::shared_ptr<Handler> ServeMux::Lookup(const std::string& path, std::string& pattern, Request* r) const {
  auto it = exact_.find(path);
  if (it != exact_.end() && it->second.h) {
    pattern = it->second.pattern;
    return it->second.h;
  }
  if (!wild_.empty()) {
    std::vector<std::string> segs = Segments(path);
    for (const Wild& wd : wild_) {
      bool ok = true;
      std::vector<std::pair<std::string, std::string>> values;
      size_t i = 0;
      for (; ok && i < wd.segs.size(); ++i) {
        const std::string& ps = wd.segs[i];
        if (IsRestSeg(ps)) {
          std::string rest;
          // The rest may be empty. "/files/{p...}" against "/files/a/b" sets p to "a/b".
          for (size_t k = i; k < segs.size(); ++k) rest += (k > i ? "/" : "") + segs[k];
          values.emplace_back(WildName(ps), rest);
          i = segs.size();
          break;
        }
        if (i >= segs.size()) ok = false;
        else if (IsWildSeg(ps)) {
          // A wildcard needs a non-empty segment, so "/u/{id}" does not match "/u/".
          ok = !segs[i].empty();
          values.emplace_back(WildName(ps), segs[i]);
        } else if (ps.empty() && i + 1 == wd.segs.size()) i = segs.size() - 1;  // a trailing "/" covers the rest
        else ok = ps == segs[i];
      }
      // Every path segment must be used, so "/a/{x}" does not match "/a/1/2".
      if (!ok || i != segs.size()) continue;
      if (r) {
        for (auto& [k, v] : values) r->SetPathValue(k, v);
      }
      pattern = wd.pattern;
      return wd.h;
    }
  }
  for (const Entry& e : subtree_) {
    if (path.compare(0, e.pattern.size(), e.pattern) == 0) {
      pattern = e.pattern;
      return e.h;
    }
  }
  return nullptr;
}

// exact_ also holds wildcard patterns, so "/a" is redirected when "/a/" is registered with or
// without wildcards.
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
    // Uses a permanent redirect and keeps the query string.
    return RedirectHandler(u.String(), 301);
  };
  // CONNECT paths are not cleaned and so never redirected to a clean form.
  if (r.method == "CONNECT") {
    if (ShouldRedirect(r.url.path)) return redirect_to(r.url.path + "/");
    std::string p;
    auto h = Lookup(r.url.path, p, &r);
    if (h) pattern = p;
    return h ? h : NotFoundHandler();
  }
  std::string path = CleanRequestPath(r.url.path);
  if (ShouldRedirect(path)) return redirect_to(path + "/");
  // Any request whose path differs from its clean form is redirected there.
  if (path != r.url.path) return redirect_to(path);
  std::string p;
  auto h = Lookup(path, p, &r);
  if (!h) return NotFoundHandler();
  pattern = p;
  return h;
}

namespace {

// The handler a router's Prepare matched, kept on the request for its ServeHTTP.
struct Routed {
  const ServeMux* mux;
  std::shared_ptr<Handler> h;
};
}  // namespace

BodyPlan ServeMux::Prepare(ResponseWriter& w, Request& r) {
  // The "*" target gets an empty plan; ServeHTTP answers it with 400.
  if (r.request_uri == "*") return {};
  std::string pattern;
  auto h = Match(r, pattern);
  // Stores the handler on the request, so ServeHTTP does not need to match again.
  r.SetValue(routed_key_, Routed{this, h});
  return h->Prepare(w, r);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.request_uri == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::shared_ptr<Handler> h;
  if (auto* routed = r.ValueAs<Routed>(routed_key_)) {
    h = std::move(routed->h);
    // Cleared so that a request passed back in matches afresh instead of reusing this handler.
    r.SetValue(routed_key_, {});  // once: a handler may pass the request back in changed
  }
  if (!h) {
    std::string pattern;
    h = Match(r, pattern);
  }
  h->ServeHTTP(w, r);
}

ServeMux& DefaultServeMux() {
  // Allocated once and never destroyed, like the temporary form files.
  static ServeMux* mux = new ServeMux();
  return *mux;
}

}  // namespace base::http
