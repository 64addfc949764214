#pragma once
// A fixture for user management's endpoint tests: an in-process hub with user management up,
// serving its endpoints (and what a test's Groups() adds) with the configuration its Yaml()
// gives, and the calls most of these tests make.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/api/endpoints.h"
#include "korvane/testing.h"
#include "restiva/restiva.h"
#include "sqlino/sqlino.h"
#include "tallyx/tallyx.h"

namespace korvane::testing {

// What a request that failed inside the hub answers.
inline const std::string kApology =
    "Request failed due to a technical issue. Please retry later or contact support.";

class UserMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_TEST_DB();
    hub_ = std::make_unique<Hub>(Yaml(), HubParts());
    hub_->Serve(Groups());
  }

  // The sections put in place of the minimal configuration's.
  virtual std::string Yaml() const { return ""; }
  virtual Parts HubParts() const { return {.users = true}; }
  virtual std::vector<EndpointGroup> Groups() const { return {registerUserManagement}; }

  Response Login(const std::string& user, const std::string& pass) {
    return hub_->Post("/api/login", Form({{"user", user}, {"pass", pass}}));
  }
  Response Auth(const std::string& t) { return hub_->Get("/api/auth?t=" + t); }
  // A second live session of the account, as a session of another device would be.
  std::string ExtraSession(uint64_t id) {
    const uint64_t sid = 0x1234567;
    const int64_t exp = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                            .count();
    sqlino::Exec(hub_->DB(), "INSERT INTO _um_tokens (id,userid,name,valid) VALUES (?,?,?,?)", sid, id, "", exp);
    return tallyx::New(sid, tallyx::Time(std::chrono::milliseconds(exp)));
  }

  std::unique_ptr<Hub> hub_;
};

// The texts of the panics that replies report while it lives; the sink it replaced comes back
// after it.
class PanicTexts {
 public:
  PanicTexts() {
    old_ = restiva::SetPanicSink([this](const std::string& text, const std::vector<std::string>&) {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    });
  }
  ~PanicTexts() { restiva::SetPanicSink(old_); }
  PanicTexts(const PanicTexts&) = delete;
  PanicTexts& operator=(const PanicTexts&) = delete;

  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  restiva::PanicSink old_;
};

}  // namespace korvane::testing
