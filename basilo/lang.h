#pragma once
// Message texts by language: the translation table, the language of a request, the Localizer
// over the process-wide translation cache, the language endpoint and the pull of texts from a
// translation service.
//
// Lookups go through one cache shared by every request: an entry lives an hour from its last
// hit, so an edited row shows only once nobody asked for that tag in that language for an hour.
// The endpoint always reads the table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "sqlino/sqlino.h"

namespace basilo {

// Tag to text, in the order the texts are stored.
using Texts = std::vector<std::pair<std::string, std::string>>;

// Turns a message tag into the text of one language. Empty (absent) when default-constructed.
class Localizer {
 public:
  using Func = std::function<std::string(std::string_view tag, std::span<const base::Value> args)>;

  Localizer() = default;
  explicit Localizer(Func f) : f_(std::move(f)) {}

  explicit operator bool() const { return static_cast<bool>(f_); }

  template <class... A>
  std::string operator()(std::string_view tag, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return f_(tag, {});
    } else {
      const base::Value vals[] = {base::Value(args)...};
      return f_(tag, vals);
    }
  }
  std::string Apply(std::string_view tag, std::span<const base::Value> args) const { return f_(tag, args); }

 private:
  Func f_;
};

// Creates the table when missing and stores the defaults under lang, then the library's own
// texts under "zh-Hans", all as default texts (def 1). Rows already there are left as they are,
// so edited texts survive restarts. The pool and the table name are kept before anything can
// fail. The first failure is reported and returned.
base::Error InitI18N(std::shared_ptr<sqlino::DB> db, std::string table, std::string_view lang, const Texts& defaults);

// The request's language code ("zh", "zh-Hans", "zh-Hant" or "en"): from the URL query
// parameter named like the translation table, else the cookie of that name, else the
// "Accept-Language" header; "zh-Hans" when none names a language.
std::string RequestLang(const base::http::Request& r);
// The same for a text in the form of an "Accept-Language" header.
std::string RequestLang(std::string_view accept_language);

// A Localizer bound to the source's language. A tag is looked up as: the language's own text,
// else a stored default text, else the tag itself; "l10n:" and the tag when the table cannot be
// read. With arguments the text is a printf-style template (no digit grouping); without, it is
// returned as it is.
Localizer L10N(const base::http::Request& r);
Localizer L10N(std::string_view accept_language);

// The settings and state of the pull from one translation service. Keep one per service and
// pass it by reference: it carries the pull's state.
class TranslatorConfig {
 public:
  using Clock = std::chrono::steady_clock;

  std::string URL;  // "http(s)://host[:port]", no path
  std::string App;  // the application's name at the service

  // Pulls one language, or every language the service has when lng is empty, into the table.
  // Returns at once while another pull of this configuration runs; within a minute of the last
  // pull only every tenth call pulls. Failures are reported, never raised.
  void UpdateTranslation(const std::string& lng);

  // Seam for tests; the steady clock when empty.
  std::function<Clock::time_point()> clock;

 private:
  friend struct TranslatorAccess;
  // Fetches the service's texts: a map tag -> text, or for an empty lng a list of records with
  // "lng". Failures are raised.
  void queryLindoro(const std::string& lng, nlohmann::ordered_json& out) const;
  Clock::time_point Now() const { return clock ? clock() : Clock::now(); }

  std::optional<Clock::time_point> last_;
  int32_t calls_ = 0;
  std::mutex mu_;
};

// Declares the language endpoint (GET, optional "lng") at path and registers it on the routers
// (the default router when none is given). With a configuration every request also starts a
// pull in the background.
void InstallTranslator(const std::string& path, TranslatorConfig* config = nullptr,
                       const std::vector<base::http::ServeMux*>& routers = {});

namespace detail {
// The code and display name of a language tag; ("zh", "中文") for anything it does not know.
std::pair<std::string, std::string> parseLang(std::string_view text);
// Replaces the rows of one language by texts (def 0), in one transaction. Failures are raised.
void updateLang(const std::string& lng, const nlohmann::ordered_json& texts);
// Tests only: moves the translation cache's clock forward, and empties the cache.
void AdvanceL10NClock(std::chrono::steady_clock::duration d);
void ResetL10NCache();
}  // namespace detail

}  // namespace basilo
