/*
 * Keeps two process-wide tables: registered APIs by pattern, and global actions. Each is a
 * function-local static built on first use and guarded by its own shared_mutex, taken exclusively
 * by writers and shared by readers. Register fills the API table, Specs reads it, and the Reset
 * functions empty each table.
 */
#include "restiva/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "guardo/guardo.h"
#include "restiva/action.h"
#include "restiva/internal/utf8.h"

namespace restiva {
namespace {

struct Registry {
  std::shared_mutex mu;
  // std::less<> lets Specs look up a string_view without building a string.
  std::map<std::string, APIPtr, std::less<>> apis;
};
Registry& registry() {
  static Registry r;
  return r;
}

struct Globals {
  std::shared_mutex mu;
  std::vector<Action> actions;
};
Globals& globals() {
  static Globals g;
  return g;
}

}  // namespace

void Register(const APIPtr& api, const std::vector<base::http::ServeMux*>& routers) {
  guardo::Assert(api != nullptr, "restiva.Register: nil API");
  const std::string& ep = api->Endpoint();
  std::vector<std::string> patterns;
  if (ep.ends_with("/?")) {
    // An endpoint "/v1/x/?" gives the patterns "/v1/x/" and "/v1/x".
    patterns = {ep.substr(0, ep.size() - 1), ep.substr(0, ep.size() - 2)};
  } else {
    patterns = {ep};
  }
  std::vector<base::http::ServeMux*> targets = routers;
  if (targets.empty()) targets.push_back(&base::http::DefaultServeMux());
  Registry& reg = registry();
  for (const std::string& p : patterns) {
    // A router refusing a pattern fails the assertion; the lock covers only the table, never the
    // routers.
    for (base::http::ServeMux* mux : targets) guardo::Assert(mux->Handle(p, api));
    std::unique_lock lock(reg.mu);
    // A later API on the same pattern replaces the earlier table entry.
    reg.apis[p] = api;
  }
}

std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method, const internal::Printer* printer) {
  std::vector<ApiSpec> out;
  auto add = [&](const API& api) {
    for (ApiSpec& s : api.Spec(printer)) {
      if (method.empty() || internal::utf8::EqualFold(s.Method, method)) out.push_back(std::move(s));
    }
  };
  {
    Registry& reg = registry();
    std::shared_lock lock(reg.mu);
    if (auto it = reg.apis.find(endpoint); it != reg.apis.end()) {
      add(*it->second);
    } else {
      // An empty endpoint is a prefix of every path, so it lists every API.
      for (const auto& [pattern, api] : reg.apis) {
        if (api->Endpoint().starts_with(endpoint)) add(*api);
      }
    }
  }
  // Sorted after the lock is released; the sort is stable, so entries equal in path and method
  // keep the order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const ApiSpec& a, const ApiSpec& b) {
    if (a.Endpoint != b.Endpoint) return a.Endpoint < b.Endpoint;
    return a.Method < b.Method;
  });
  return out;
}

std::vector<Action> GlobalActions() {
  Globals& g = globals();
  std::shared_lock lock(g.mu);
  // Returns a copy, so callers use the actions without holding the lock.
  return g.actions;
}

void AddGlobalAction(Action a) {
  Globals& g = globals();
  std::unique_lock lock(g.mu);
  g.actions.push_back(std::move(a));
}

namespace detail {
void ResetGlobalActions() {
  Globals& g = globals();
  std::unique_lock lock(g.mu);
  g.actions.clear();
}

void ResetRegistry() {
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  reg.apis.clear();
}
}  // namespace detail

}  // namespace restiva
