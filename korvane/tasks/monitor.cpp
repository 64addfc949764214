/*
 * Probes the scheduling services the hub has handed out. A mutex-guarded set collects their
 * addresses. Each pass sends GET addr + "/api/login" to every address through one shared client
 * limited by kProbeTimeout, and writes one record per address with monitor.log's logger.
 * startProber runs probeSchedulers as a task with no first pause and a kProbePeriod interval;
 * stopProber ends that task by name.
 */
#include "korvane/tasks/monitor.h"

#include <mutex>
#include <set>

#include "base/http/client.h"
#include "guardo/guardo.h"
#include "scribo/scribo.h"

namespace korvane {
namespace {

std::mutex addrs_mu;
// Sorted and free of duplicates: adding an address twice keeps one entry.
std::set<std::string> addrs;

const scribo::Logger& probeLog() {
  static const scribo::Logger log = scribo::NewLogger({scribo::WithBaseName("monitor.log")});
  return log;
}

base::http::Client& probeClient() {
  // Shared by every pass; the timeout goes in as milliseconds, so 3 s becomes 3000 ms.
  static base::http::Client c([] {
    base::http::ClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
    return o;
  }());
  return c;
}

}  // namespace

void monitorScheduler(const std::string& addr) {
  std::lock_guard lock(addrs_mu);
  addrs.insert(addr);
}

std::vector<std::string> monitoredAddrs() {
  std::lock_guard lock(addrs_mu);
  return {addrs.begin(), addrs.end()};
}

void probeSchedulers(std::stop_token st) {
  // A copy taken under the lock, so requests run without holding it, and addresses added meanwhile
  // wait for the next pass.
  for (const std::string& addr : monitoredAddrs()) {
    // Checked only between addresses: a request already under way runs to its end.
    if (st.stop_requested()) return;
    const std::string url = addr + "/api/login";
    std::string status;
    // The body is left unread: only the status line is wanted.
    base::Error err = probeClient().Stream(
        base::http::ClientRequest("GET", url),
        [&](const base::http::ClientResponse& r) {
          status = r.status_text;
          return false;
        },
        [](std::string_view) { return false; });
    if (err) {
      probeLog()("GET {{addr}}: {{err}}", "addr", url, "err", err->Error());
    } else {
      probeLog()("GET {{addr}}: {{res}}", "addr", url, "res", status);
    }
  }
}

void startProber(Sleeper sleep) {
  // The logger is made before the first pass, as the prober's first step.
  probeLog();
  startTask({.name = std::string(kProberTask), .first_pause = {}, .interval = kProbePeriod, .pass = probeSchedulers},
            std::move(sleep));
}

void stopProber() { stopTask(kProberTask); }

}  // namespace korvane
