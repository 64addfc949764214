#pragma once
// The request router: patterns are paths; a pattern ending in "/" covers every path below it;
// the longest matching pattern wins. Request paths are cleaned first, and a request whose path
// changed by cleaning is redirected (301) to the clean path. A request for "/tree" when only
// "/tree/" is registered is redirected to "/tree/". A segment written "{name}" matches any one
// segment and "{name...}" (last) the rest of the path; the request's PathValue(name) gives the
// matched text. An exact pattern wins over one with wildcards, which wins over a subtree; among
// wildcard patterns the one with more literal segments wins.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/response.h"

namespace base::http {

class ServeMux : public Handler {
 public:
  // Registers a handler; a pattern registered before is refused
  // ("http: multiple registrations for /x"), as are an empty pattern and a null handler.
  Error Handle(const std::string& pattern, std::shared_ptr<Handler> h);
  Error HandleFunc(const std::string& pattern, HandlerFunc f);

  // The handler for the request and the pattern it matched ("" for the not-found handler and
  // redirects).
  std::shared_ptr<Handler> Match(Request& r, std::string& pattern) const;

  // Passes the head stage on to the handler of the request's route (redirects and the not-found
  // handler included); ServeHTTP then serves the request by the same handler.
  BodyPlan Prepare(ResponseWriter& w, Request& r) override;
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Entry {
    std::shared_ptr<Handler> h;
    std::string pattern;
  };
  struct Wild {
    std::shared_ptr<Handler> h;
    std::string pattern;
    std::vector<std::string> segs;  // literal text, "{name}" or "{name...}"
    int literals = 0;
  };
  std::shared_ptr<Handler> Lookup(const std::string& path, std::string& pattern, Request* r) const;
  bool ShouldRedirect(const std::string& path) const;

  // Where Prepare leaves the handler it matched; a router inside another one has its own.
  const std::string routed_key_ = "base.http.routed:" + std::to_string(reinterpret_cast<uintptr_t>(this));
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> exact_;
  std::vector<Entry> subtree_;  // patterns ending in "/", longest first
  std::vector<Wild> wild_;      // patterns with wildcards, most literal segments first
};

// The process-wide router that Handle registers on.
ServeMux& DefaultServeMux();
inline Error Handle(const std::string& pattern, std::shared_ptr<Handler> h) {
  return DefaultServeMux().Handle(pattern, std::move(h));
}

}  // namespace base::http
