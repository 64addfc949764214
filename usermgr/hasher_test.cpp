// The hashing threads with a crypt that waits for the test: where a caller that goes leaves its
// run, and what a full queue refuses.
#include "usermgr/hasher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"

namespace usermgr::detail {
namespace {

using base::testing::Eventually;
using Outcome = Crypted::Outcome;

// One hashing thread whose runs wait until Open; each run answers its pass.
struct Gated {
  explicit Gated(size_t queue = 4)
      : hasher(Hasher::Options{.threads = 1, .queue = queue, .crypt = [this](const std::string& pass, const std::string&) {
          open.wait();
          return std::optional<std::string>(pass);
        }}) {}
  // The callers' threads end before the hasher goes, whatever the test left waiting.
  ~Gated() { Open(); }
  void Open() {
    if (!opened.exchange(true)) gate.set_value();
  }
  // Crypt on a caller's thread of its own.
  std::future<Crypted> Start(std::string pass, base::http::Context* caller) {
    auto p = std::make_shared<std::promise<Crypted>>();
    auto f = p->get_future();
    callers.emplace_back([this, p, pass, caller] { p->set_value(hasher.Crypt(pass, "s", caller)); });
    return f;
  }

  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> opened{false};
  Hasher hasher;
  std::vector<std::jthread> callers;
};

TEST(Hasher, ACallerThatGoesStopsWaitingAndItsRunIsSkippedOrDropped) {
  base::http::Context running_ctx, queued_ctx, stays_ctx;
  Gated g;
  auto running = g.Start("a", &running_ctx);
  ASSERT_TRUE(Eventually([&] { return g.hasher.Now().runs == 1; }));
  auto queued = g.Start("b", &queued_ctx);
  auto stays = g.Start("c", &stays_ctx);
  ASSERT_TRUE(Eventually([&] { return g.hasher.Now().queued == 2; }));

  // Both callers go while their runs wait or run: their waits end with the thread still held.
  queued_ctx.Cancel();
  running_ctx.Cancel();
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(queued.get().outcome, Outcome::kGone);
  EXPECT_EQ(running.get().outcome, Outcome::kGone);
  EXPECT_EQ(g.hasher.Now().queued, 1u) << "the gone caller's run is still queued";

  g.Open();
  const Crypted c = stays.get();
  EXPECT_EQ(c.outcome, Outcome::kDone);
  EXPECT_EQ(c.hash, "c");
  const Hasher::Load l = g.hasher.Now();
  EXPECT_EQ(l.runs, 2u) << "a run went ahead for a caller that had gone";
  EXPECT_EQ(l.waiting, 0u);

  // A caller gone before it asks hands nothing over.
  base::http::Context gone;
  gone.Cancel();
  EXPECT_EQ(g.hasher.Crypt("d", "s", &gone).outcome, Outcome::kGone);
  EXPECT_EQ(g.hasher.Now().runs, 2u);
}

TEST(Hasher, AFullQueueRefusesChecksAtOnceButNotHashes) {
  base::http::Context a, b, c;
  Gated g(1);
  auto running = g.Start("a", &a);
  ASSERT_TRUE(Eventually([&] { return g.hasher.Now().runs == 1; }));
  auto queued = g.Start("b", &b);
  ASSERT_TRUE(Eventually([&] { return g.hasher.Now().queued == 1; }));
  EXPECT_EQ(g.hasher.Crypt("c", "s", &c).outcome, Outcome::kBusy);
  // A new password's hash has no caller to refuse: it waits its turn beyond the bound.
  auto hash = g.Start("h", nullptr);
  ASSERT_TRUE(Eventually([&] { return g.hasher.Now().queued == 2; }));
  g.Open();
  EXPECT_EQ(running.get().hash, "a");
  EXPECT_EQ(queued.get().hash, "b");
  EXPECT_EQ(hash.get().hash, "h");
  EXPECT_EQ(g.hasher.Now().runs, 3u);
}

}  // namespace
}  // namespace usermgr::detail
