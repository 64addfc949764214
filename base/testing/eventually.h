#pragma once
// For tests: a wait for a condition that nothing announces (another thread's row in a table, a
// background pass's effect, a count kept by a server), polled until it holds or a limit passes.
// Where the code offers a notification or a clock seam, wait on that instead.
#include <chrono>
#include <thread>

namespace base::testing {

// Whether cond held within limit; checked once more at the limit.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace base::testing
