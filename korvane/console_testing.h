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

#include "korvane/endpoints.h"
#include "korvane/schedulers.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "restiva/trace.h"
#include "sqlino/sqlino.h"
#include "usermgr/basilo/role.h"
#include "usermgr/usermgr.h"

namespace korvane::testing {

// A query as name -> first value, for comparing what a fake received.
inline std::map<std::string, std::string> QueryMap(const base::http::Values& v) {
  std::map<std::string, std::string> out;
  for (const auto& [k, list] : v) out[k] = list.empty() ? "" : list.front();
  return out;
}

// The trace attributes of the last traced request, once its record is closed.
class TraceAttrs {
 public:
  TraceAttrs() {
    restiva::WithTraceFlagFunc([](const base::http::Request&) { return 0; });
    restiva::WithPostResponseTrace([this](const restiva::TraceContext& t) {
      std::lock_guard lock(mu_);
      last_ = t.Attrs;
      ++closed_;
      cv_.notify_all();
    });
  }
  ~TraceAttrs() {
    restiva::WithTraceFlagFunc(nullptr);
    restiva::WithPostResponseTrace(nullptr);
  }
  // Waits until n records have closed (counted from 1), then gives the latest one's attributes.
  std::map<std::string, std::string> Nth(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= n; }));
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> last_;
  int closed_ = 0;
};

class ConsoleTest : public ::testing::Test {
 protected:
  virtual std::vector<EndpointGroup> Groups() const = 0;

  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    hub_ = std::make_unique<Hub>();
    startUserManagement();
    initMessages();
    hub_->Serve(Groups());
    admin_ = TokenOf("ann@example.com", basilo::RoleAdmin);
    user_ = TokenOf("bob@example.com", 0);
    initBToken([] { return std::string("hub-token"); }, [](std::stop_token, auto) { return false; });
    ASSERT_FALSE(reloadSchedulers(hub_->DB()));
  }
  void TearDown() override { stopSchedulerTasks(); }

  // A new account's token.
  static std::string TokenOf(const std::string& login, uint64_t role) {
    const uint64_t id = CreateAccount(login, role);
    usermgr::UserPtr u = id ? usermgr::LoadUser(id) : nullptr;
    return u ? usermgr::genToken(*u).first : "";
  }

  // A row of table "scheduler" at 127.0.0.1:port, then a reload of the snapshot.
  void AddService(const std::string& ident, uint16_t port, int status = 0) {
    sqlino::Exec(hub_->DB(), "INSERT INTO scheduler (ident, status, host, port) VALUES (?,?,?,?)",
                 {ident, int64_t(status), std::string("http://127.0.0.1"), int64_t(port)});
    ASSERT_FALSE(reloadSchedulers(hub_->DB()));
  }

  std::unique_ptr<Hub> hub_;
  std::string admin_, user_;
};

}  // namespace korvane::testing
