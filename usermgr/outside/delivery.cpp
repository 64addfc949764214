/*
 * Draws one-time codes, loads e-mail templates, formats send times, and holds what SMS and mail
 * delivery share: a process-wide time-out that tests change while senders may read it, and one
 * HTTP client built on first use.
 */
#include "usermgr/outside/delivery.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/timefmt.h"
#include "base/format.h"
#include "guardo/guardo.h"

namespace usermgr::outside {

std::string NewCode() {
  // Rejection sampling keeps every code equally likely: 4294000000 is the largest multiple
  // of 10^6 below 2^32.
  for (;;) {
    uint32_t n = 0;
    // A failed draw is raised rather than returned as a weak code.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
      guardo::Raise("one-time code: the secure random source failed");
    // For example n = 4294000123 is drawn again, while n = 123 gives "000123"; each remainder is
    // kept by exactly 4294 values of n.
    if (n < 4294000000u) return base::Sprintf("%06d", {static_cast<int>(n % 1000000)});
  }
}

std::pair<std::string, std::string> loadEmailTemplate(const std::string& dir, const std::string& lang) {
  namespace fs = std::filesystem;
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // Only a missing file or directory counts as absent; any other stat failure is raised instead
    // of falling back to the default.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      guardo::Raise(base::Sprintf("stat %s: %s", {p.string(), ec.message()}));
    return fs::exists(st);
  };
  fs::path path = fs::path(dir) / ("email." + lang);
  if (!exists(path)) {
    path = fs::path(dir) / "email.default";
    if (!exists(path)) return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in || in.bad()) guardo::Raise(base::Sprintf("open %s: cannot read the file", {path.string()}));
  std::string text = ss.str();
  auto nl = text.find('\n');
  if (nl == std::string::npos) guardo::Raise(base::Sprintf("%s: the template has no subject line", {path.string()}));
  // Splitting after the first '\n' keeps a "\r\n" with the subject: "S\r\nB" gives {"S\r\n", "B"}.
  return {text.substr(0, nl + 1), text.substr(nl + 1)};
}

std::string SendTimeText(std::time_t t) { return base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

namespace detail {
namespace {

// Atomic, since tests set it while senders may read it.
std::atomic<int64_t> delivery_timeout_ms{30000};

}  // namespace

std::chrono::milliseconds DeliveryTimeout() { return std::chrono::milliseconds(delivery_timeout_ms.load()); }
void SetDeliveryTimeout(std::chrono::milliseconds timeout) { delivery_timeout_ms.store(timeout.count()); }

std::string TrustFile() {
  const char* f = std::getenv("SSL_CERT_FILE");
  return f ? f : "";
}

base::http::Client& OutsideClient() {
  // Built at the first call from TrustFile() of that moment; a later change to SSL_CERT_FILE does
  // not reach this client.
  static base::http::Client client([] {
    base::http::ClientOptions o;
    o.ca_file = TrustFile();
    return o;
  }());
  return client;
}

}  // namespace detail
}  // namespace usermgr::outside
