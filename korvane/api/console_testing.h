#pragma once
// A fixture for the console endpoint tests: an in-process hub serving chosen groups, with user
// management up, an administrator and a plain user, the hub token "hub-token" and helpers that
// put scheduling services into the snapshot.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/api/endpoints.h"
#include "korvane/peers/schedulers.h"
#include "korvane/start.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/testing.h"
#include "restiva/trace.h"

namespace korvane::testing {

// A query as name -> first value, for comparing what a fake received.
inline std::map<std::string, std::string> QueryMap(const base::http::Values& v) {
  std::map<std::string, std::string> out;
  for (const auto& [k, list] : v) out[k] = list.empty() ? "" : list.front();
  return out;
}

// The trace attributes of traced requests, once their records are closed.
class TraceAttrs {
 public:
  TraceAttrs() {
    restiva::WithTraceFlagFunc([](const base::http::Request&) { return 0; });
    restiva::WithPostResponseTrace([this](const restiva::TraceContext& t) {
      std::lock_guard lock(mu_);
      closed_.push_back(t.Attrs);
      cv_.notify_all();
    });
  }
  ~TraceAttrs() {
    restiva::WithTraceFlagFunc(nullptr);
    restiva::WithPostResponseTrace(nullptr);
  }
  // Waits until n records have closed (counted from 1), then gives the latest one's attributes.
  std::map<std::string, std::string> Nth(int n) {
    auto all = All(n);
    return all.empty() ? std::map<std::string, std::string>{} : all.back();
  }
  // Waits until n records have closed, then gives the attributes of each closed so far, in the
  // order they closed.
  std::vector<std::map<std::string, std::string>> All(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return int(closed_.size()) >= n; }));
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::map<std::string, std::string>> closed_;
};

class ConsoleTest : public ::testing::Test {
 protected:
  virtual std::vector<EndpointGroup> Groups() const = 0;

  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    hub_ = std::make_unique<Hub>("", Parts{.users = true, .texts = true});
    hub_->Serve(Groups());
    admin_ = TokenOf(CreateAccount("ann@example.com", kAdmin));
    user_ = TokenOf(CreateAccount("bob@example.com", 0));
    HoldHubToken("hub-token");
    ASSERT_FALSE(reloadSchedulers(hub_->DB()));
  }
  void TearDown() override { stopSchedulerTasks(); }

  // A row of table "scheduler" at 127.0.0.1:port, then a reload of the snapshot.
  void AddService(const std::string& ident, uint16_t port, int status = 0) {
    hub_->AddScheduler(ident, "http://127.0.0.1", port, status);
    ASSERT_FALSE(reloadSchedulers(hub_->DB()));
  }

  std::unique_ptr<Hub> hub_;
  std::string admin_, user_;
};

}  // namespace korvane::testing
