#pragma once
// The prober: every 10 seconds a GET of "/api/login" at each scheduling-service address the hub
// has handed to a user, one record per address per pass in "monitor.log" of the logging folder.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/tasks/task.h"

namespace korvane {

// Adds an address (host, ":" and port) to the probed set; the set only grows.
void monitorScheduler(const std::string& addr);
// The probed addresses, ascending.
std::vector<std::string> monitoredAddrs();

inline constexpr std::chrono::seconds kProbePeriod{10};
inline constexpr std::chrono::seconds kProbeTimeout{3};
// One pass: probes every address present when it begins, one after the other, and writes
// "GET {{addr}}: {{res}}" (the answer's status text) or "GET {{addr}}: {{err}}". A stop request
// ends it before the next address.
void probeSchedulers(std::stop_token st = {});
inline constexpr std::string_view kProberTask = "prober";
// Starts the prober task (a pass, then a pause, forever). A task already running is stopped first.
void startProber(Sleeper sleep = sleepFor);
// Stops the prober and waits for it.
void stopProber();

}  // namespace korvane
