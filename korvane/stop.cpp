#include "korvane/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "korvane/conf.h"
#include "korvane/monitor.h"
#include "korvane/netstat.h"
#include "korvane/schedulers.h"
#include "korvane/upload.h"
#include "scribo/scribo.h"
#include "usermgr/basilo/apilog/apilog.h"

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

// A task's stop that cannot miss the deadline by itself: the join ends when the task does.
StopEntry joined(const char* name, void (*stop)()) {
  return {name, [stop](StopDeadline) {
            stop();
            return true;
          }};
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

const std::vector<StopEntry>& stopList() {
  static const std::vector<StopEntry> list = {
      joined("scheduler reload and token renewal", stopSchedulerTasks),
      joined("prober", stopProber),
      joined("collector", stopNetStat),
      joined("daily summary", stopSummary),
      joined("store cleaner", stopStoreCleaner),
      {"API-call log", basilo::apilog::CloseLoggers},
  };
  return list;
}

std::vector<std::string> stopBackgroundTasks(StopDeadline deadline) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> ended;
  };
  const auto& list = stopList();
  // Shared with the stopping threads, which may outlive this call when a task overruns.
  auto st = std::make_shared<State>();
  st->ended.assign(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    std::thread([st, i, deadline, stop = list[i].stop] {
      const bool done = stop(deadline);
      std::lock_guard lock(st->mu);
      st->ended[i] = done;
      st->cv.notify_all();
    }).detach();
  }
  std::vector<std::string> left;
  std::unique_lock lock(st->mu);
  st->cv.wait_until(lock, deadline, [&] {
    for (bool e : st->ended)
      if (!e) return false;
    return true;
  });
  for (size_t i = 0; i < list.size(); ++i)
    if (!st->ended[i]) left.push_back(list[i].name);
  return left;
}

int stopHub(base::http::Server& server, int sig) {
  const auto grace = std::chrono::seconds(config.StopGrace);
  const StopDeadline deadline = std::chrono::steady_clock::now() + grace;
  svcLog("korvane: stopping on {{signal}}; grace={{grace}}s", "signal", signalName(sig), "grace", config.StopGrace);
  announce(base::Sprintf("korvane: stopping on %s; grace=%ds", {signalName(sig), config.StopGrace}));

  std::vector<std::string> cut;
  if (!server.Drain(deadline)) cut.push_back("requests in flight");
  // After the drain: the API-call log gets no further records.
  for (std::string& name : stopBackgroundTasks(deadline)) cut.push_back(std::move(name));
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
