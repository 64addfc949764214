#pragma once
// The orderly stop. SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken by one
// thread with sigwait, so no work runs in a signal handler. Until the hub is about to serve, a
// stop signal ends the process at once, as it always did; from then on the first one stops it in
// order (stopHub) and a second ends the process at once.
#include <chrono>
#include <string>
#include <vector>

#include "base/http/server.h"

namespace korvane {

using StopDeadline = std::chrono::steady_clock::time_point;

// Blocks the stop signals in the calling thread, and so in every thread it starts from then
// on, and ignores SIGPIPE. First thing in main, before any thread exists.
void blockStopSignals();
// Starts the thread that takes the stop signals.
void watchStopSignals();
// From now on the first stop signal asks for the orderly stop. Called before the server takes
// its first connection, so no request is ever served while a signal would still kill.
void armStopSignals();
// Blocks until the first stop signal after armStopSignals came (or returns at once when it
// already has) and returns its number.
int waitForStop();

// The exit status of an orderly stop that had to cut what was still running at the end of the
// grace period (start-up's own failures use 1 and 2).
inline constexpr int kStatusCut = 3;

// The orderly stop after signal sig: the stop line; the started background tasks are asked to
// stop and have the whole grace period of the configuration; the server drains (requests in
// flight finish, idle connections close) until a reserve of the grace period is left; then the
// API-call log posts what it holds, until the grace period ends. Then the database pool
// closes, the end line is written and the log files are closed with their queue written out.
// Returns the exit status: 0 when everything ended within the grace period, else kStatusCut
// (what was left was cut, and the end line names it).
int stopHub(base::http::Server& server, int sig);

}  // namespace korvane
