#pragma once
// The background loops behind the scheduler registry (korvane/peers/schedulers.h) and the hub
// service token (korvane/peers/hub_token.h): the hourly reload of the active services and the
// daily renewal of the token.
#include <chrono>
#include <memory>
#include <string_view>

#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "korvane/tasks/task.h"
#include "sqlino/sqlino.h"

namespace korvane {

inline constexpr std::chrono::hours kSchedulerReloadPeriod{1};
inline constexpr std::string_view kReloadTask = "scheduler reload";
// Starts the reload task: a pass at once, then one every hour, each under a trap that reports
// its failure to the service log. Returns at once. A task already running is stopped first.
void loadSchedulers(std::shared_ptr<sqlino::DB> db, Sleeper sleep = sleepFor);

inline constexpr std::chrono::hours kBTokenRenewPeriod{24};
inline constexpr std::string_view kRenewTask = "token renewal";
// Issues the first token synchronously (a failure is raised and ends start-up), stores it and
// starts the renewal task: every 24 hours a new token; a failed renewal is reported to the
// service log and the previous token stays. A task already running is stopped first.
void initBToken(TokenIssuer issue, Sleeper sleep = sleepFor);

// Stops the reload and renewal tasks and waits for them.
void stopSchedulerTasks();

}  // namespace korvane
