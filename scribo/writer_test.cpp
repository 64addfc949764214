/*
 * Tests the line writer by installing a handler that keeps each record's text with its time-stamp
 * head removed, then checking how writes become records: one per complete line, partial lines held
 * until a newline or Flush, debug-mode writers muted until the switch is on, guardo reports routed
 * through the writer, and concurrent writers. The fixture swaps its handler in before each test
 * and afterwards restores the handler, the debug switch and the guardo log writer, since all three
 * are process-wide.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "guardo/guardo.h"
#include "scribo/scribo.h"

namespace {

class KeepTexts : public scribo::Handler {
 public:
  void Emit(scribo::LogItem& item) override {
    std::lock_guard lock(mu);
    std::string text;
    item.AppendTo(text);
    // Removes the record head, e.g. "- 20261214_093012.045+0800: ", so that tests compare only the
    // message text and its trailing newline.
    static const std::regex head(R"(^- \d{8}_\d{6}\.\d{3}(Z|[+-]\d{4}): )");
    texts.push_back(std::regex_replace(text, head, ""));
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

class ScriboWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    scribo::SwapHandler(keep);
    scribo::Debug(false);
  }
  void TearDown() override {
    scribo::SwapHandler(nullptr);
    scribo::Debug(false);
    guardo::SetLogWriter(guardo::Stderr());
  }
  std::shared_ptr<KeepTexts> keep = std::make_shared<KeepTexts>();
};

TEST_F(ScriboWriter, EachCompleteLineIsOneRecord) {
  auto w = scribo::NewWriter();
  w->Write("first\nsec");
  // Only "first" is complete; "sec" stays buffered until a later write ends the line.
  ASSERT_EQ(keep->texts.size(), 1u);
  EXPECT_EQ(keep->texts[0], "first\n");
  w->Write("ond {{name}} 50%\n\nthird");
  ASSERT_EQ(keep->texts.size(), 3u);
  EXPECT_EQ(keep->texts[1], "second {{name}} 50%\n");
  // The empty line between the two newlines is a record of its own.
  EXPECT_EQ(keep->texts[2], "\n");
  w->Flush();
  ASSERT_EQ(keep->texts.size(), 4u);
  EXPECT_EQ(keep->texts[3], "third\n");
  // A second Flush with nothing pending records nothing.
  w->Flush();
  EXPECT_EQ(keep->texts.size(), 4u);
}

TEST_F(ScriboWriter, DebugModeWriterDropsLinesWhileMuted) {
  auto w = scribo::NewWriter({scribo::WithWriterDebugMode(true)});
  // The partial line is buffered even while muted; the debug check happens only when a line
  // completes, so "partial line" is recorded once the switch is on.
  w->Write("muted\npartial ");
  EXPECT_TRUE(keep->texts.empty());
  scribo::Debug(true);
  w->Write("line\nheard\n");
  ASSERT_EQ(keep->texts.size(), 2u);
  EXPECT_EQ(keep->texts[0], "partial line\n");
  EXPECT_EQ(keep->texts[1], "heard\n");
}

TEST_F(ScriboWriter, TrappedReportBecomesOneRecordPerLine) {
  guardo::SetLogWriter(scribo::NewWriter());
  // At report level 2 the trapped report carries stack lines, each expected as one record shaped
  // like "- (file:line) name".
  EXPECT_EQ(guardo::ReportLevel(), 2);
  guardo::Catch([] { guardo::Raise("b2s login failed"); });
  ASSERT_GE(keep->texts.size(), 2u);
  EXPECT_EQ(keep->texts[0], "b2s login failed\n");
  for (size_t i = 1; i < keep->texts.size(); ++i) {
    EXPECT_TRUE(std::regex_match(keep->texts[i], std::regex(R"(- \(.+:\d+\) .+\n)"))) << keep->texts[i];
  }
}

TEST_F(ScriboWriter, ConcurrentWritersKeepLinesWhole) {
  auto w = scribo::NewWriter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) w->Write("t" + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (std::thread& th : threads) th.join();
  // 8 threads times 500 lines gives 4000 records; each thread's numbers must still arrive in
  // order, since Write records under the writer's mutex.
  ASSERT_EQ(keep->texts.size(), 4000u);
  std::vector<int> next(8, 0);
  std::regex line(R"(t(\d) line (\d+)\n)");
  for (const std::string& text : keep->texts) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

}  // namespace
