// What the send marks can be made to hold: sends to distinct texts that name no account (each
// starts a count of its own) and draw distinct codes, until the store refuses one; the heap
// the marks and the code cache (after its eviction pass) hold then, for the texts of the
// longest keys a client can choose and for plain numbers.
// Prints sends, places and bytes; asserts nothing.
//   KORVANE_TEST_DSN=... otp_marks_bench [threads]
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sqlino/testing.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace {

size_t heap() { return mallinfo2().uordblks; }

struct Text {
  const char* name;
  const char* channel;
  std::string (*make)(int i);
};

// 256 characters, four bytes each but the number's.
std::string longEmail(int i) {
  std::string out = std::to_string(i) + "@";
  for (size_t n = out.size(); n < 256; ++n) out += "\U00020000";
  return out;
}
// Twenty digits: the longest number kept as its digits.
std::string longNumber(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "1%019d", i);
  return b;
}
std::string plainNumber(int i) { return std::to_string(13000000000LL + i); }

}  // namespace

int main(int argc, char** argv) {
  if (!sqlino::testing::TestDSN()) {
    std::fputs("usage: KORVANE_TEST_DSN=... otp_marks_bench [threads]\n", stderr);
    return 2;
  }
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  sqlino::testing::TempDatabase tdb("bench_otp_marks");
  usermgr::Options o;
  usermgr::Init(tdb.Open(), &o);
  auto& marks = usermgr::detail::SendMarks();
  auto& codes = usermgr::detail::CodeCache();
  const Text texts[] = {{"email, 256 characters of 4 bytes", "email", longEmail},
                        {"sms, 20 digits", "sms", longNumber},
                        {"sms, 11 digits", "sms", plainNumber}};
  for (const Text& t : texts) {
    usermgr::detail::ResetCaches();
    { usermgr::detail::SendMark warm(t.channel, t.make(999999)); }  // the pool's connections
    malloc_trim(0);
    const size_t before = heap();
    std::atomic<int> next{0}, sent{0}, refused{0};
    std::vector<std::thread> ts;
    for (int n = 0; n < threads; ++n)
      ts.emplace_back([&] {
        for (;;) {
          const int i = next.fetch_add(1);
          if (refused.load() > 0 || i >= 1000000) return;
          usermgr::detail::SendMark m(t.channel, t.make(i));
          if (!m.taken()) {
            refused.fetch_add(1);
            return;
          }
          char code[16];
          std::snprintf(code, sizeof code, "%06d", i);
          m.Store(code);
          sent.fetch_add(1);
        }
      });
    for (auto& th : ts) th.join();
    codes.Evict();  // the code cache's own pass, which keeps it at its 1,024 entries
    const size_t held = heap() - before;
    std::printf("%s: %d sends held, then refused; %zu places of %d, code cache %zu entries; heap +%.1f MB "
                "(%zu bytes a send)\n",
                t.name, sent.load(), marks.Len(), marks.option().Capacity, codes.Len(), held / 1048576.0,
                held / size_t(sent.load()));
    std::fflush(stdout);
  }
  usermgr::detail::ResetCaches();
}
