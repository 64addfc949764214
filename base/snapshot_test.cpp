#include "base/snapshot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

// Readers racing a writer see only whole values, each one once stored, and a value replaced is
// freed when its last reader lets go.
TEST(Snapshot, ReadersSeeWholeValuesAndOldOnesAreFreed) {
  struct Pair {
    int a, b;
  };
  Snapshot<const Pair> s(std::make_shared<const Pair>(Pair{0, 0}));
  std::weak_ptr<const Pair> first = s.load();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        auto p = s.load();
        if (p->a != p->b) ++torn;
        if (p->a < last) ++backwards;
        last = p->a;
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) s.store(std::make_shared<const Pair>(Pair{i, i}));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(s.load()->a, 20000);
  EXPECT_TRUE(first.expired());
}

}  // namespace
}  // namespace base
