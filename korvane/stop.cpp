#include "korvane/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "basilo/apilog/apilog.h"
#include "korvane/conf.h"
#include "korvane/tasks/task.h"
#include "scribo/scribo.h"

namespace korvane {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal or session: nothing is reloaded, so it stops the hub like the others.
  sigaddset(&set, SIGHUP);
  return set;
}

std::mutex signalMu;
std::condition_variable signalCv;
bool armed = false;  // serving: the first signal asks for the orderly stop
int received = 0;

// Ends the process as the signal's default action does.
[[noreturn]] void dieBy(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

const char* signalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "a signal";
}

void announce(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The part of the grace period the drain leaves to what stops after it (the API-call log posts
// the records of the requests that finished in the drain): a quarter, at most five seconds.
std::chrono::milliseconds stopReserve(std::chrono::milliseconds grace) {
  return std::min<std::chrono::milliseconds>(grace / 4, std::chrono::seconds(5));
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void watchStopSignals() {
  std::thread([] {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::unique_lock lock(signalMu);
      if (!armed || received != 0) {
        if (received != 0) {
          const std::string line = std::string("korvane: second ") + signalName(sig) + ", exiting at once\n";
          (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        dieBy(sig);
      }
      received = sig;
      signalCv.notify_all();
    }
  }).detach();
}

void armStopSignals() {
  std::lock_guard lock(signalMu);
  armed = true;
}

int waitForStop() {
  std::unique_lock lock(signalMu);
  signalCv.wait(lock, [] { return received != 0; });
  return received;
}

int stopHub(base::http::Server& server, int sig) {
  const std::chrono::milliseconds grace = std::chrono::seconds(config.StopGrace);
  const StopDeadline deadline = std::chrono::steady_clock::now() + grace;
  svcLog("korvane: stopping on {{signal}}; grace={{grace}}s", "signal", signalName(sig), "grace", config.StopGrace);
  announce(base::Sprintf("korvane: stopping on %s; grace=%ds", {signalName(sig), config.StopGrace}));

  // The background tasks serve no request: asked now, they wind down while the requests finish
  // and have the whole grace period.
  auto tasks = std::async(std::launch::async, stopTasks, deadline);
  const bool drained = server.Drain(deadline - stopReserve(grace));
  // After the drain: the API-call log gets no further records.
  const bool posted = basilo::apilog::CloseLoggers(deadline);
  std::vector<std::string> cut;
  if (!drained) cut.push_back("requests in flight");
  for (std::string& name : tasks.get()) cut.push_back(std::move(name));
  if (!posted) cut.push_back("API-call log");
  if (db) db->Close();

  if (cut.empty()) {
    svcLog("korvane: stopped");
    announce("korvane: stopped");
  } else {
    std::string what;
    for (const std::string& c : cut) what += (what.empty() ? "" : ", ") + c;
    svcLog("korvane: stopped; cut at the end of the grace period: {{cut}}", "cut", what);
    announce("korvane: stopped; cut at the end of the grace period: " + what);
  }
  if (scribo::Handler* h = scribo::DefaultHandler()) h->Close();
  return cut.empty() ? 0 : kStatusCut;
}

}  // namespace korvane
