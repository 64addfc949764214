/*
 * Tests that Go runs bodies on another thread and that a refused start returns the reason, never
 * throws, and destroys the body unrun. It also checks that Group counts only started threads, and
 * that Wait returns only after each body's captures are gone.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Go, RunsTheBodyOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  ASSERT_EQ(Go([&] { ran.set_value(std::this_thread::get_id()); }), nullptr);
  auto id = ran.get_future();
  ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

// A refused start returns the reason, never throws, and releases the body unrun: its captures
// (a batch, a report queue) go with it.
TEST(Go, ARefusedStartReturnsTheReasonAndDropsTheBody) {
  struct Case {
    const char* name;
    size_t stack;
    bool seam;
  } cases[] = {
      {"the system cannot map the stack", size_t(1) << 52, false},
      {"the test refuses", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seam) SetThreadRefusal([] { return true; });
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    Error err = Go([&ran, held = std::move(held)] { ran = true; }, c.stack);
    // Cleared at once so later cases and tests start threads normally.
    SetThreadRefusal(nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "cannot start a thread: resource temporarily unavailable");
    // The body's last owner of held is gone, which shows the refused body was destroyed by the
    // time Go returned.
    EXPECT_TRUE(watch.expired());
    // Gives a wrongly started body time to set ran before it is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load());
  }
  EXPECT_EQ(Go([] {}), nullptr);  // cleared
}

TEST(Group, WaitEndsWithTheLastStartedThreadAndRefusedOnesCountNothing) {
  Group g;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> done{0};
  // Each body copies the shared gate and blocks on it, so all three are still running until open
  // is set.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(g.Go([&, gate] { gate.wait(); ++done; }), nullptr);
  SetThreadRefusal([] { return true; });
  // The refused start must leave Running at 3, not 4.
  EXPECT_NE(g.Go([&] { ++done; }), nullptr);
  SetThreadRefusal(nullptr);
  EXPECT_EQ(g.Running(), 3u);
  auto waited = std::async(std::launch::async, [&] { g.Wait(); });
  // Wait must still be blocked while the three bodies wait on the gate.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  open.set_value();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(g.Running(), 0u);
}

// A waiter may destroy what the bodies' captures point to as soon as Wait returns.
TEST(Group, WhatABodyHoldsEndsBeforeWaitReturns) {
  std::atomic<bool> released{false};
  struct Holder {
    std::atomic<bool>* released;
    // The destructor sleeps before setting the flag, so a Wait that returned before the captures
    // ended would see it false.
    ~Holder() {
      std::this_thread::sleep_for(50ms);
      released->store(true);
    }
  };
  {
    Group g;
    std::shared_ptr<Holder> held(new Holder{&released});
    ASSERT_EQ(g.Go([held] {}), nullptr);
    // After this reset the body's copy is the last owner, so Holder is destroyed on the worker
    // thread when the wrapper clears f.
    held.reset();
    g.Wait();
    EXPECT_TRUE(released.load());
  }
}

}  // namespace
}  // namespace base
