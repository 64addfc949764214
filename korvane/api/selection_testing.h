#pragma once
// A fixture for the endpoints that choose or ask a scheduling service (scheduler, access,
// masterkey, b2s, user lookup, privileged): an in-process hub serving them with user
// management up, three accounts (ann a customer, bob and carol administrators, bob a super
// user) and helpers that put fake scheduling services into the table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/testing/eventually.h"
#include "basilo/basilo.h"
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

// The peer calls' deadline for the life of this value; the default after.
struct PeerDeadline {
  explicit PeerDeadline(std::chrono::milliseconds d) { basilo::detail::SetPeerDeadline(d); }
  ~PeerDeadline() { basilo::detail::SetPeerDeadline(basilo::kPeerDeadline); }
};

// A caller of url that gives up, hanging up, once ready() holds (within 10 s, else the test
// fails). The call's failure ("" when it was answered first).
inline std::string LeaveWhen(const std::string& url, const std::function<bool()>& ready) {
  base::http::Context ctx;
  std::jthread leaves([&] {
    EXPECT_TRUE(base::testing::Eventually(ready, std::chrono::seconds(10))) << url << ": never ready to leave";
    ctx.Cancel();
  });
  base::http::ClientOptions o;
  o.proxy_from_environment = false;
  base::http::Client c(o);
  base::http::ClientRequest req("GET", url);
  req.ctx = &ctx;
  base::http::ClientResponse resp;
  base::Error err = c.Do(req, resp);
  return err ? err->Error() : "";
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
