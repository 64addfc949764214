#pragma once
// A fixture for the endpoints that choose or ask a scheduling service (scheduler, access,
// masterkey, b2s, user lookup, privileged): an in-process hub serving them with user
// management up, three accounts (ann a customer, bob and carol administrators, bob a super
// user) and helpers that put fake scheduling services into the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvane/api/endpoints.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/b2s.h"

namespace korvane::testing {

// A service holding `total` networks, of which `owned` belong to owner.
inline fakes::B2SData Networks(int first_id, int total, int owned = 0, int64_t owner = 0) {
  fakes::B2SData d = fakes::SampleB2SData(first_id, total, {999999});
  for (int i = 0; i < owned; ++i) d.networks[i].owner = owner;
  return d;
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_TEST_DB();
    hub_ = std::make_unique<Hub>(
        "domain_prefix: \"https://upd.example.com/\"\nsu_users: [bob@example.com]\nid_mgr: {2: \"k2\", 10: \"k10\"}",
        Parts{.users = true, .texts = true});
    hub_->Serve({registerManifest, registerUserManagement, registerScheduler, registerB2S, registerUserLookup,
                 registerPrivileged, registerMasterKey, [this](base::http::ServeMux& m) {
                   registerAccess(m);
                   mux_ = &m;
                 }});
    ann_ = CreateAccount("ann@example.com", 0);
    bob_ = CreateAccount("bob@example.com", kAdmin);
    carol_ = CreateAccount("carol@example.com", kAdmin);
  }

  void TearDown() override { stopSchedulerTasks(); }

  void AddService(const fakes::FakeB2S& s, int status = 0) { hub_->AddScheduler(s.Ident(), s.Host(), s.Port(), status); }
  // The service a user is bound to ("" when none).
  std::string Bound(uint64_t uid) {
    std::string ident;
    sqlino::Scan(hub_->DB().QueryRow("SELECT ident FROM user_sche WHERE user_id=?", {uid}), ident);
    return ident;
  }
  static fakes::FakeB2S::Options Opt(const std::string& ident, fakes::B2SData d) {
    fakes::FakeB2S::Options o;
    o.ident = ident;
    o.data = std::move(d);
    return o;
  }

  std::unique_ptr<Hub> hub_;
  base::http::ServeMux* mux_ = nullptr;
  uint64_t ann_ = 0, bob_ = 0, carol_ = 0;
};

}  // namespace korvane::testing
