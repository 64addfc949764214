// The code cache's throttle and check counts, straight on the cache.
#include "usermgr/otp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace usermgr::detail {
namespace {

// Fills the cache well beyond its capacity with newer evictable entries and runs the eviction
// pass, as a burst of sends to other accounts does.
void Flood() {
  auto& c = CodeCache();
  for (int i = 0; i < 3000; ++i) c.Set("flood:" + std::to_string(i), std::string("x"), std::chrono::seconds(300));
  c.Evict();
  for (int i = 0; i < 3000; ++i) c.Del("flood:" + std::to_string(i));
}

TEST(CodeChecks, ConcurrentSendsTakeTheMarkOnce) {
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      SendMark m("sms", "13000000001");
      if (m.taken()) {
        ++taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the provider call
        m.Store("111111");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(SendMark("sms", "13000000001").taken());
  {
    SendMark failed("email", "a@example.com");  // no delivery: given back
    EXPECT_TRUE(failed.taken());
  }
  EXPECT_TRUE(SendMark("email", "a@example.com").taken());
}

TEST(CodeChecks, MarkAndCountOutliveAFlood) {
  {
    SendMark m("sms", "13000000002");
    ASSERT_TRUE(m.taken());
    m.Store("222222");
  }
  EXPECT_FALSE(TakeCode("sms", "13000000002", "222223"));
  Flood();
  EXPECT_FALSE(SendMark("sms", "13000000002").taken());  // still throttled
  // The code itself may go under a flood; when it stays, it still passes.
  CodeCache().Set("sms:222222", std::string("13000000002"), std::chrono::seconds(300));
  EXPECT_TRUE(TakeCode("sms", "13000000002", "222222"));
  EXPECT_TRUE(SendMark("sms", "13000000002").taken());  // the check lifted the throttle
}

TEST(CodeChecks, FiveChecksPerAccountAndChannel) {
  {
    SendMark m("sms", "13000000003");
    m.Store("333333");
    SendMark e("email", "b@example.com");
    e.Store("333333");
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("sms", "13000000003", "00000" + std::to_string(i)));
  EXPECT_FALSE(TakeCode("email", "13000000003", "333333"));  // not this channel's account: not counted here
  EXPECT_FALSE(TakeCode("sms", "13000000003", "000009"));
  EXPECT_FALSE(TakeCode("sms", "13000000003", "333333"));  // five checks spent
  EXPECT_TRUE(TakeCode("email", "b@example.com", "333333"));
  // An account that was sent nothing gains no count, whatever is presented.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(TakeCode("sms", "13000000004", "333333"));
  EXPECT_FALSE(CodeCache().Get("tries:sms:13000000004").has_value());
}

TEST(CodeChecks, ParallelGuessesEvaluateAtMostFive) {
  {
    SendMark m("sms", "13000000005");
    m.Store("555555");
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) threads.emplace_back([] { TakeCode("sms", "13000000005", "100000"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::any_cast<int64_t>(*CodeCache().Get("tries:sms:13000000005")), 40);  // none went uncounted
  EXPECT_FALSE(TakeCode("sms", "13000000005", "555555"));
}

}  // namespace
}  // namespace usermgr::detail
