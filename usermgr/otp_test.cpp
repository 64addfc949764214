// The send throttle, the check counts and their keys, straight on the stores, against a real
// database (the keys are its collation's).
#include "usermgr/otp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "sqlino/testing.h"
#include "usermgr/usermgr.h"

// The bytes this process allocates while a Metered lives: what a call costs in memory, counted
// rather than sampled.
namespace {
std::atomic<bool> g_metering{false};
std::atomic<size_t> g_allocated{0};
}  // namespace

void* operator new(size_t n) {
  if (g_metering.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace usermgr::detail {
namespace {

class Metered {
 public:
  Metered() {
    g_allocated = 0;
    g_metering = true;
  }
  ~Metered() { g_metering = false; }
  size_t bytes() const { return g_allocated.load(); }
};

std::string repeated(const std::string& s, size_t bytes) {
  std::string out;
  while (out.size() + s.size() <= bytes) out += s;
  return out;
}

class OtpStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    tdb_ = std::make_unique<sqlino::testing::TempDatabase>(
        std::string("otp_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Options o;
    Init(tdb_->Open(), &o);
    ahead_ = {};
  }
  void TearDown() override { tdb_.reset(); }

  static void Sent(const std::string& channel, const std::string& account, const std::string& code) {
    SendMark m(channel, account);
    ASSERT_TRUE(m.taken()) << account;
    m.Store(code);
  }
  // Moves the stores' clock on by d and runs their expiry passes.
  static void Later(std::chrono::seconds d) {
    ahead_ += d;
    SetClockAhead(ahead_);
    SendMarks().Expire();
    CodeCache().Expire();
  }
  static std::string Key(const std::string& channel, const std::string& text) {
    auto k = AccountKey(channel, text);
    return k ? *k : "(none)";
  }
  // Whether the account tables take the two texts as one.
  static bool SameInTables(const std::string& a, const std::string& b) {
    std::string eq;
    sqlino::Scan(sqlino::Row(sqlino::Query(DB(),
                                           "SELECT CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_520_ci ="
                                           " CONVERT(? USING utf8mb4)",
                                           a, b)),
                 eq);
    return eq == "1";
  }

  std::unique_ptr<sqlino::testing::TempDatabase> tdb_;
  static inline std::chrono::seconds ahead_{0};
};

// Every text in a row reaches what the first one does; no two rows share a key.
TEST_F(OtpStore, SpellingsOfOneAccountShareAKey) {
  const std::map<std::string, std::vector<std::string>> sms = {
      {"13800138000",
       {"１３８００１３８０００", "138\u200B00138000", "\u200D13800138000", "13800138000\u00A0", "13800138000\u3000",
        " 13800138000\t", "+8613800138000", "008613800138000", "+86 138-0013-8000", "８６１３８００１３８０００",
        "+86\u00A0138\u30000013\u20608000", "\u2460" "3800138000", "\u0661\u0663\u0668\u0660\u0660\u0661\u0663\u0668"
        "\u0660\u0660\u0660", "＋８６－１３８００１３８０００",
        // The separators people write, and a leading "tel:" in any case.
        "138\u20100013\u20118000", "138\u20120013\u20138000", "138\u20140013\u20158000", "138\u221200138000",
        "138\u00AD0013\u180E8000", "(138) 0013 8000", "[138].0013.8000", "138/0013/8000", "tel:13800138000",
        "TEL:+86-138-0013-8000", "Tel:(+86)138.0013.8000", "ｔｅｌ：１３８００１３８０００"}},
      // "tel:" only in front.
      {"13800138000tel:", {"13800138000TEL:"}},
      {"13800138001", {"13800138001"}},
      // No prefix to drop: not eleven digits after it.
      {"8613800138", {"86 1380-0138"}},
      {"861380013800", {"+861380013800"}},
      {"00861380013800", {"0086-1380013800"}},
      // Another character: the plain fold, where blanks and signs count.
      {"13800138000x", {"13800138000X", "１３８００１３８０００ｘ"}},
      {"138:0013:8000", {}},
      {"138 0013 800x", {"138\u00A00013\u3000800x"}},
      {"ann@example.com", {"ANN@Example.COM"}},
  };
  const std::map<std::string, std::vector<std::string>> email = {
      {"ann@example.com",
       {"ANN@Example.COM", "ánn@exämple.com", "Ä\u0301nn@example.com", "ａｎｎ＠ｅｘａｍｐｌｅ．ｃｏｍ",
        "an\u200Bn@example.com", "ann@example.com\u00A0", "ann@example.com\u3000 \u00A0", "ann@example.com "}},
      {"ann@example.co", {}},
      {"\u00A0ann@example.com", {"\u3000ann@example.com"}},  // blanks in front are compared
      {"strasse@example.com", {"straße@example.com", "STRASSE@example.com"}},
      {"13800138000", {"１３８００１３８０００"}},
      {"+8613800138000", {"＋８６１３８００１３８０００"}},  // not a number here
  };
  for (const auto* table : {&sms, &email}) {
    const std::string channel = table == &sms ? "sms" : "email";
    std::map<std::string, std::string> owner;
    for (const auto& [first, same] : *table) {
      const std::string key = Key(channel, first);
      ASSERT_NE(key, "(none)") << channel << " " << first;
      EXPECT_TRUE(owner.emplace(key, first).second) << channel << ": " << first << " and " << owner[key];
      for (const std::string& s : same) EXPECT_EQ(Key(channel, s), key) << channel << ": " << s << " as " << first;
    }
  }
  EXPECT_NE(Key("sms", "13800138000"), Key("email", "13800138000"));
  for (const char* none : {"", " \t", "\u200B", "\u200B\u200D", "\u00A0", "\u3000\u00A0", "\xff", "ann\xc0"}) {
    EXPECT_EQ(Key("sms", none), "(none)") << none;
    EXPECT_EQ(Key("email", none), "(none)") << none;
  }
}

// Apart from the rules for numbers, two texts share a key exactly when the tables take them
// as one.
TEST_F(OtpStore, KeysFollowTheTables) {
  const std::vector<std::string> texts = {
      "ann@example.com", "ANN@example.com", "ánn@example.com", "ann@example.com ", "ann@example.com\u00A0",
      "ann@example.com\u3000", "\u00A0ann@example.com", "\u3000ann@example.com", "ann@example.com.", "an\u200Bn@example.com",
      "ａｎｎ@example.com", "strasse", "straße", "stras", "æ", "ae", "Ǽ", "١", "1", "①", "½", "1/2", "a-b", "a‐b",
      "a\u00ADb", "ab", "😀", "😁", "\U00020000", "\U00020001", "ｶ", "カ", "か", "ㄱ", "가"};
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j)
      EXPECT_EQ(Key("email", texts[i]) == Key("email", texts[j]), SameInTables(texts[i], texts[j]))
          << "'" << texts[i] << "' and '" << texts[j] << "'";
}

// A text longer than an identity (256 characters after the trim) names no account, however
// heavily its characters weigh: the server is not asked, nothing is kept or counted, and what
// the key costs does not grow with the text.
TEST_F(OtpStore, TextsLongerThanAnIdentityNameNoAccount) {
  const std::string fdfa = "\uFDFA";  // three bytes that weigh as much as 18 letters
  EXPECT_NE(Key("email", repeated(fdfa, 3 * 256)), "(none)");
  EXPECT_NE(Key("sms", " " + repeated("1", 256) + "\t"), "(none)");
  EXPECT_EQ(Key("sms", repeated("1", 257)), "(none)");
  EXPECT_EQ(Key("email", repeated(fdfa, 3 * 257)), "(none)");
  {
    Metered m;
    EXPECT_NE(Key("email", repeated(fdfa, 3 * 256)), "(none)");
    EXPECT_LT(m.bytes(), 256u << 10) << "a key of 256 characters";
  }
  for (size_t size : {size_t(1) << 20, size_t(3) << 20}) {
    const std::string text = repeated(fdfa, size);
    Metered m;
    for (const char* channel : {"sms", "email"}) {
      SendMark mark(channel, text);
      EXPECT_FALSE(mark.named()) << size;
      EXPECT_FALSE(mark.taken());
      EXPECT_FALSE(TakeCode(channel, text, "123456"));
      EXPECT_EQ(LoadByAccount(text), nullptr);
    }
    // The copies the calls take of the text, and little else.
    EXPECT_LT(m.bytes(), 3 * text.size()) << size;
  }
  EXPECT_EQ(SendMarks().Len(), 0u);
  EXPECT_EQ(CodeCache().Len(), 0u);
}

TEST_F(OtpStore, ConcurrentSendsTakeTheMarkOnce) {
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Every spelling of the number competes for one mark.
      SendMark m("sms", i % 2 ? "13000000001" : "+86 130-0000-0001");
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
  EXPECT_TRUE(SendMark("email", "A@example.com").taken());
  EXPECT_FALSE(SendMark("email", "\u200B").named());
}

// Sends to other accounts fill neither the code cache's places nor the marks' store: the code
// and its mark stay until a check takes them.
TEST_F(OtpStore, SendsToOtherAccountsLeaveTheCodeAndItsMark) {
  Sent("sms", "13000000002", "222222");
  EXPECT_FALSE(TakeCode("sms", "13000000002", "222223"));
  for (int i = 0; i < 600; ++i) Sent("email", "flood" + std::to_string(i) + "@example.com", std::to_string(300000 + i));
  CodeCache().Evict();
  EXPECT_FALSE(SendMark("sms", "13000000002").taken());  // still throttled
  EXPECT_TRUE(TakeCode("sms", "13000000002", "222222"));
  EXPECT_TRUE(SendMark("sms", "13000000002").taken());  // the check lifted the throttle
}

// Sends rotating over more accounts than the code cache holds: each account takes one send in
// 300 seconds, however many codes the cache has let go since.
TEST_F(OtpStore, SendsRotatingOverManyAccountsTakeOneMarkEachIn300Seconds) {
  const int kAccounts = 1500;
  auto pass = [&] {
    int taken = 0;
    for (int i = 0; i < kAccounts; ++i) {
      SendMark m("email", "r" + std::to_string(i) + "@example.com");
      if (m.taken()) {
        ++taken;
        m.Store(std::to_string(100000 + i));
      }
    }
    CodeCache().Evict();
    return taken;
  };
  EXPECT_EQ(pass(), kAccounts);
  EXPECT_EQ(pass(), 0);
  Later(std::chrono::seconds(200));
  EXPECT_EQ(pass(), 0);
  Later(std::chrono::seconds(101));
  EXPECT_EQ(pass(), kAccounts);
}

// A code the code cache evicted is still checked through its mark, once.
TEST_F(OtpStore, ACodeEvictedByAFloodOfSendsToOthersStillPasses) {
  Sent("sms", "13000000030", "303030");
  for (int i = 0; i < 1500; ++i) Sent("sms", std::to_string(15400000000LL + i), std::to_string(400000 + i));
  CodeCache().Evict();
  ASSERT_FALSE(CodeCache().Get("sms:303030").has_value());
  EXPECT_FALSE(TakeCode("sms", "13000000030", "303031"));
  EXPECT_TRUE(TakeCode("sms", "13000000030", "303030"));
  EXPECT_FALSE(TakeCode("sms", "13000000030", "303030"));
  EXPECT_TRUE(SendMark("sms", "13000000030").taken());
}

// Only a store of marks filled to its bound refuses a send; codes are not touched by it.
TEST_F(OtpStore, AFullStoreOfMarksRefusesNewSends) {
  Sent("sms", "13000000006", "666666");
  std::vector<std::string> filler;
  for (int i = 0; SendMarks().Len() < size_t(SendMarks().option().Capacity); ++i)
    if (SendMarks().SetIfAbsent("filler:" + std::to_string(i), int64_t(0), std::chrono::seconds(300)))
      filler.push_back("filler:" + std::to_string(i));
  {
    SendMark refused("sms", "13000000007");
    EXPECT_TRUE(refused.named());
    EXPECT_FALSE(refused.taken());
  }
  EXPECT_TRUE(TakeCode("sms", "13000000006", "666666"));  // a held mark still counts and clears
  for (const std::string& k : filler) SendMarks().Del(k);
  EXPECT_TRUE(SendMark("sms", "13000000007").taken());
}

// Sends that take their marks while the store is nearly full, before either delivers: each
// that passes keeps the place of the count it starts, so its code is stored whichever delivers
// first; one that would find no place is refused before its message goes out.
TEST_F(OtpStore, SendsNearAFullStoreOfMarksStoreEveryCodeTheyPass) {
  const size_t capacity = size_t(SendMarks().option().Capacity);
  struct Case {
    size_t left;  // places free before the sends
    bool second_first;
    bool both;  // whether the second send passes
  } cases[] = {{3, false, false}, {5, false, false}, {5, true, false}, {6, false, true}, {6, true, true}};
  for (const Case& c : cases) {
    SendMarks().Clear();
    CodeCache().Clear();
    for (int i = 0; SendMarks().Len() < capacity - c.left; ++i)
      SendMarks().SetIfAbsent("filler:" + std::to_string(i), int64_t(0), std::chrono::seconds(300));
    const std::string at = "left " + std::to_string(c.left) + (c.second_first ? ", second first" : "");
    // Two accounts, so each send starts a count of its own.
    SendMark first("sms", "13000000020"), second("email", "lin@example.com");
    ASSERT_TRUE(first.taken()) << at;
    EXPECT_EQ(second.taken(), c.both) << at;
    if (c.second_first && second.taken()) second.Store("212121");
    first.Store("202020");
    if (!c.second_first && second.taken()) second.Store("212121");
    EXPECT_TRUE(TakeCode("sms", "13000000020", "202020")) << at;
    EXPECT_EQ(TakeCode("email", "lin@example.com", "212121"), second.taken()) << at;
  }
}

TEST_F(OtpStore, FiveChecksPerAccountAndChannel) {
  Sent("sms", "13000000003", "333333");
  Sent("email", "b@example.com", "333333");
  // Any spelling of the number spends the number's checks.
  const std::string spellings[] = {"13000000003", "１３００００００００３", "+8613000000003", "0086 130 0000 0003"};
  for (const std::string& s : spellings) EXPECT_FALSE(TakeCode("sms", s, "000001")) << s;
  EXPECT_FALSE(TakeCode("email", "13000000003", "333333"));  // not this channel's account: not counted here
  EXPECT_FALSE(TakeCode("sms", "13000000003\u00A0", "000009"));
  EXPECT_FALSE(TakeCode("sms", "13000000003", "333333"));  // five checks spent
  EXPECT_FALSE(SendMark("sms", "+86 13000000003").taken());
  EXPECT_TRUE(TakeCode("email", "b@example.com", "333333"));
  // An account that was sent nothing gains no count, whatever is presented.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(TakeCode("sms", "13000000004", "333333"));
  EXPECT_FALSE(SendMarks().Get(*AccountKey("sms", "13000000004")).has_value());
  EXPECT_FALSE(SendMarks().Get("count:" + *AccountKey("sms", "13000000004")).has_value());
}

// Where the text sent to names an account, its checks are the account's, whichever of its
// identities and channels they come through; a text that names none counts on its own. A spent
// count refuses sends to every identity of the account until it ends, with the last code it
// counted; then a send's code passes.
TEST_F(OtpStore, FiveChecksPerAccountAcrossItsIdentities) {
  auto [m, err] = SetUser(0, {"login", "13000000010", "name", "Hu", "email", "hu@example.com"});
  ASSERT_EQ(err, nullptr);
  Sent("sms", "13000000010", "101010");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(TakeCode("sms", "13000000010", "000001"));
  EXPECT_FALSE(SendMark("email", "hu@example.com").taken());
  // Another number, no account: its own five.
  Sent("sms", "13000000011", "303030");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("sms", "13000000011", "000001"));
  EXPECT_TRUE(TakeCode("sms", "13000000011", "303030"));

  Later(std::chrono::seconds(290));
  EXPECT_FALSE(SendMark("email", "hu@example.com").taken());
  EXPECT_FALSE(SendMark("sms", "13000000010").taken());
  Later(std::chrono::seconds(11));
  Sent("email", "hu@example.com", "202020");
  Sent("sms", "13000000010", "101010");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("email", "hu@example.com", "000001"));
  EXPECT_TRUE(TakeCode("sms", "13000000010", "101010"));
  EXPECT_TRUE(TakeCode("email", "hu@example.com", "202020"));
}

// A count goes on to the end of the last code it counts: a code sent to another identity late
// in the first code's life has only the account's checks left, after the first code has ended.
TEST_F(OtpStore, ACountLastsAsLongAsItsLastCode) {
  auto [m, err] = SetUser(0, {"login", "13000000016", "name", "Lu", "email", "lu@example.com"});
  ASSERT_EQ(err, nullptr);
  Sent("sms", "13000000016", "161616");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(TakeCode("sms", "13000000016", "000001"));
  Later(std::chrono::seconds(200));
  Sent("email", "lu@example.com", "171717");
  Later(std::chrono::seconds(101));
  EXPECT_FALSE(TakeCode("sms", "13000000016", "161616"));  // its time is up: not counted
  EXPECT_TRUE(SendMark("sms", "13000000016").taken());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(TakeCode("email", "lu@example.com", "000001"));
  EXPECT_FALSE(TakeCode("email", "lu@example.com", "171717"));
  Later(std::chrono::seconds(200));
  Sent("email", "lu@example.com", "181818");
  EXPECT_TRUE(TakeCode("email", "lu@example.com", "181818"));
}

// A send that took its mark before the account's count was spent delivers its message, and
// its mark throttles for its time; it neither renews the count nor stores a code no check could
// pass.
TEST_F(OtpStore, ACountSpentWhileAMessageIsOnItsWayIsNotRenewed) {
  auto [m, err] = SetUser(0, {"login", "13000000017", "name", "Mo", "email", "mo@example.com"});
  ASSERT_EQ(err, nullptr);
  Sent("sms", "13000000017", "171717");
  SendMark email("email", "mo@example.com");
  ASSERT_TRUE(email.taken());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(TakeCode("sms", "13000000017", "000001"));
  email.Store("181818");
  EXPECT_FALSE(CodeCache().Get("email:181818").has_value());
  EXPECT_FALSE(TakeCode("email", "mo@example.com", "181818"));
  EXPECT_FALSE(SendMark("email", "mo@example.com").taken());
  Later(std::chrono::seconds(301));
  Sent("email", "mo@example.com", "191919");
  EXPECT_TRUE(TakeCode("email", "mo@example.com", "191919"));
}

// A right check ends the account's count: the next code starts afresh.
TEST_F(OtpStore, ARightCheckStartsTheNextCodeAfresh) {
  auto [m, err] = SetUser(0, {"login", "13000000012", "name", "Ida"});
  ASSERT_EQ(err, nullptr);
  Sent("sms", "13000000012", "121212");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("sms", "13000000012", "000001"));
  EXPECT_TRUE(TakeCode("sms", "13000000012", "121212"));
  Sent("sms", "13000000012", "131313");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("sms", "13000000012", "000001"));
  EXPECT_TRUE(TakeCode("sms", "13000000012", "131313"));
}

// A right check of one identity's code leaves the account's other codes as they were: each
// still passes once, and its mark still holds back the next send to it.
TEST_F(OtpStore, ARightCheckLeavesTheAccountsOtherCodes) {
  auto [m, err] = SetUser(0, {"login", "13000000014", "name", "Jo", "email", "jo@example.com"});
  ASSERT_EQ(err, nullptr);
  Sent("sms", "13000000014", "141414");
  Sent("email", "jo@example.com", "151515");
  EXPECT_FALSE(TakeCode("email", "jo@example.com", "000001"));
  EXPECT_TRUE(TakeCode("sms", "13000000014", "141414"));
  EXPECT_FALSE(SendMark("email", "jo@example.com").taken());
  EXPECT_TRUE(TakeCode("email", "jo@example.com", "151515"));
  EXPECT_FALSE(TakeCode("email", "jo@example.com", "151515"));
}

// A right check of one identity's code gives the account's other live codes no fresh checks:
// wrong ones on the e-mail code before the owner logs in by SMS still count against it.
TEST_F(OtpStore, ARightCheckGivesTheOtherCodesNoFreshChecks) {
  auto [m, err] = SetUser(0, {"login", "13000000018", "name", "Ny", "email", "ny@example.com"});
  ASSERT_EQ(err, nullptr);
  Sent("email", "ny@example.com", "181818");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("email", "ny@example.com", "000001"));
  Sent("sms", "13000000018", "191919");
  EXPECT_TRUE(TakeCode("sms", "13000000018", "191919"));
  EXPECT_FALSE(TakeCode("email", "ny@example.com", "000001"));  // the fifth wrong one
  EXPECT_FALSE(TakeCode("email", "ny@example.com", "181818"));
  // Once no code is left, the account's next code starts afresh.
  Later(std::chrono::seconds(301));
  Sent("email", "ny@example.com", "202020");
  EXPECT_TRUE(TakeCode("email", "ny@example.com", "202020"));
  Sent("sms", "13000000018", "212121");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("sms", "13000000018", "000001"));
  EXPECT_TRUE(TakeCode("sms", "13000000018", "212121"));
}

// A count is not cut short by the wall clock stepping back between two sends: it lasts until
// the later of its codes' ends.
TEST_F(OtpStore, AClockSteppedBackLeavesTheCountToItsLastCode) {
  auto [m, err] = SetUser(0, {"login", "13000000019", "name", "Oz", "email", "oz@example.com"});
  ASSERT_EQ(err, nullptr);
  Later(std::chrono::seconds(100));
  Sent("sms", "13000000019", "191919");
  Later(std::chrono::seconds(-100));
  Sent("email", "oz@example.com", "202020");
  Later(std::chrono::seconds(310));  // 90 seconds left of the SMS code
  EXPECT_TRUE(TakeCode("sms", "13000000019", "191919"));
}

// A delivery that takes longer than a code's life keeps its mark until it ends: no second
// message goes out meanwhile, and the late end of the first touches no other send's mark.
TEST_F(OtpStore, ASlowDeliveryHoldsItsMarkUntilItEnds) {
  for (bool delivered : {false, true}) {
    SendMarks().Clear();
    CodeCache().Clear();
    const std::string at = delivered ? "delivered" : "failed";
    bool second_taken = false;
    {
      auto slow = std::make_unique<SendMark>("email", "tarpit@example.com");
      ASSERT_TRUE(slow->taken()) << at;
      Later(std::chrono::seconds(302));
      {
        SendMark second("email", "tarpit@example.com");
        second_taken = second.taken();
        EXPECT_FALSE(second_taken) << at;
        if (second_taken) second.Store("313131");
      }
      if (delivered) slow->Store("323232");
    }
    if (second_taken) {
      EXPECT_TRUE(TakeCode("email", "tarpit@example.com", "313131")) << at;
    }
    if (delivered) {
      EXPECT_FALSE(SendMark("email", "tarpit@example.com").taken()) << at;
      EXPECT_TRUE(TakeCode("email", "tarpit@example.com", "323232")) << at;
    }
    Sent("email", "tarpit@example.com", "333333");
    EXPECT_TRUE(TakeCode("email", "tarpit@example.com", "333333")) << at;
  }
}

// Sends to two identities of one account that store their codes at once: both codes are held,
// whichever send starts the account's count.
TEST_F(OtpStore, SendsToTwoIdentitiesAtOnceStoreBothCodes) {
  auto [m, err] = SetUser(0, {"login", "13000000015", "name", "Kai", "email", "kai@example.com"});
  ASSERT_EQ(err, nullptr);
  for (int round = 0; round < 300; ++round) {
    SendMarks().Clear();
    CodeCache().Clear();
    SendMark sms("sms", "13000000015"), email("email", "kai@example.com");
    ASSERT_TRUE(sms.taken() && email.taken());
    std::atomic<int> ready{0};
    auto store = [&ready](SendMark& mark, const char* code) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      mark.Store(code);
    };
    {
      std::jthread a(store, std::ref(sms), "161616"), b(store, std::ref(email), "171717");
    }
    ASSERT_TRUE(CodeCache().Get("sms:161616").has_value()) << "round " << round;
    ASSERT_TRUE(CodeCache().Get("email:171717").has_value()) << "round " << round;
  }
}

// A mark holds back sends for its code's 300 seconds whatever becomes of the code: replaced
// by a later send's of the same digits, the code no longer passes, even once the code cache has
// let the later one go too, and checks against it spend nothing; evicted, it still passes.
TEST_F(OtpStore, AMarkHoldsBackSendsForItsCodesTime) {
  Sent("email", "pia@example.com", "454545");
  EXPECT_FALSE(TakeCode("email", "pia@example.com", "000001"));
  Sent("email", "quy@example.com", "454545");  // the same digits: Pia's code is gone
  EXPECT_FALSE(TakeCode("email", "pia@example.com", "454545"));
  CodeCache().Del("email:454545");  // as the eviction pass drops it
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(TakeCode("email", "pia@example.com", "454545"));
  EXPECT_FALSE(SendMark("email", "PIA@example.com").taken());
  EXPECT_TRUE(TakeCode("email", "quy@example.com", "454545"));
  Later(std::chrono::seconds(301));
  Sent("email", "PIA@example.com", "464646");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(TakeCode("email", "PIA@example.com", "000002"));
  EXPECT_TRUE(TakeCode("email", "PIA@example.com", "464646"));  // the six checks on the replaced code were not counted

  Sent("sms", "13000000013", "474747");
  CodeCache().Del("sms:474747");
  EXPECT_FALSE(SendMark("sms", "13000000013").taken());
  EXPECT_TRUE(TakeCode("sms", "13000000013", "474747"));
}

// A check that takes a code while sends to the account run: the sends wait for the check, at
// most one of them takes the mark it leaves, and that send's code then passes.
TEST_F(OtpStore, ChecksAndSendsToOneAccountAtOnce) {
  for (int round = 0; round < 50; ++round) {
    SendMarks().Clear();
    CodeCache().Clear();
    Sent("sms", "13000000021", "232323");
    std::atomic<int> taken{0}, ready{0};
    std::atomic<bool> took{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 5) {
      }
      took = TakeCode("sms", "13000000021", "232323");
    });
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 5) {
        }
        SendMark m("sms", "+86 130 0000 0021");
        if (m.taken()) {
          ++taken;
          m.Store("242424");
        }
      });
    threads.clear();
    ASSERT_TRUE(took) << "round " << round;
    ASSERT_LE(taken.load(), 1) << "round " << round;
    if (taken == 1) {
      EXPECT_FALSE(SendMark("sms", "13000000021").taken());
      EXPECT_TRUE(TakeCode("sms", "+86 130 0000 0021", "242424")) << "round " << round;
    }
  }
}

// The code's own entry is matched byte for byte: a spelling that shares the count does not
// take the code sent to another.
TEST_F(OtpStore, ACodePassesOnlyForTheTextItWasSentTo) {
  Sent("email", "Cy@example.com", "444444");
  EXPECT_FALSE(TakeCode("email", "cy@example.com", "444444"));
  EXPECT_TRUE(TakeCode("email", "Cy@example.com", "444444"));
}

TEST_F(OtpStore, ParallelGuessesEvaluateAtMostFive) {
  Sent("sms", "13000000005", "555555");
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) threads.emplace_back([] { TakeCode("sms", "13000000005", "100000"); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(TakeCode("sms", "13000000005", "555555"));
  Later(std::chrono::seconds(301));
  EXPECT_TRUE(SendMark("sms", "13000000005").taken());
}

}  // namespace
}  // namespace usermgr::detail
