/*
 * Tests the rotating handler through the public scribo calls: each test installs a handler over a
 * fresh folder, logs, then inspects the files, archives, modes and captured standard error.
 * Compression runs on the housekeeping thread, so most tests poll with Eventually before counting
 * archives. The exception is the Close test, which relies on Close joining that thread. The
 * fixture keeps the handler it installed so TearDown can close it, while tests that cause a
 * failover close the replacement themselves.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/capture.h"
#include "base/testing/eventually.h"
#include "scribo/scribo.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;

// mkdtemp fills in the XXXXXX in place, so tmpl holds the created path; EXPECT is used because
// ASSERT cannot return a value from this function.
std::string MakeTempDir() {
  std::string tmpl = ::testing::TempDir() + "scribo_XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  // Sorted, so archive names whose stamps share one layout come out oldest first.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return "";
  std::string out;
  char buf[4096];
  // Reads until gzread returns zero at the end or a negative value on error.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // lstat reports a symbolic link itself; the mask keeps permission and special bits only.
  return st.st_mode & 07777;
}

// Archives of base in dir, compressed or not.
std::vector<std::string> Archives(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& n : List(dir)) {
    // The dot after base keeps the current file and other base names out: "monitor.log.X" does not
    // start with "log.".
    if (n.starts_with(base + ".")) out.push_back(n);
  }
  return out;
}

bool AllCompressed(const std::string& dir, const std::string& base) {
  for (const std::string& n : Archives(dir, base)) {
    if (!n.ends_with(".gz")) return false;
  }
  return true;
}

// The records of a file's text, each "- <stamp>: <first line>" with its following lines.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Each cut is made after the newline that precedes "- ", so "- a: x\n  k: v\n- b: y\n" gives
    // two records and continuation lines stay with their record.
    size_t next = text.find("\n- ", pos);
    size_t end = next == std::string::npos ? text.size() : next + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A rotating handler over a fresh folder, installed process-wide for one test.
class ScriboRotated : public ::testing::Test {
 protected:
  void Install(std::int64_t split, int keep) {
    auto [h, err] = scribo::RotatedHandler(dir, split, keep);
    // A failed ASSERT here ends only Install; the test body still runs.
    ASSERT_EQ(err, nullptr);
    handler = h;
    scribo::SwapHandler(h);
  }
  void TearDown() override {
    // The handler is swapped out before Close, so records logged during teardown do not reach a
    // closed default handler.
    scribo::SwapHandler(nullptr);
    if (handler) handler->Close();
  }
  std::string dir = MakeTempDir();
  std::shared_ptr<scribo::Handler> handler;
};

TEST_F(ScriboRotated, RotatesAtSplitAndCompressesTheArchive) {
  constexpr std::int64_t split = 1000;
  Install(split, 10);
  std::string pad(60, 'x');
  int n = 0;
  // The loop logs while the file's existence matches "a record was logged already". It stops on
  // the first record, after which the file vanishes because it was renamed away, or after 100
  // records.
  for (; n < 100 && fs::exists(dir + "/log") == (n > 0); ++n) scribo::Log("record {{n}} " + pad, "n", n);
  ASSERT_FALSE(fs::exists(dir + "/log")) << "no rotation after " << n << " records";

  // While housekeeping compresses, the archive and its half-written .gz both exist: count once it settled.
  ASSERT_TRUE(Eventually([&] { return AllCompressed(dir, "log") && Archives(dir, "log").size() == 1; }))
      << ::testing::PrintToString(List(dir));
  std::vector<std::string> archives = Archives(dir, "log");
  EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(log\.\d{8}_\d{6}\.gz)"))) << archives[0];
  std::string gz = dir + "/" + archives[0];
  EXPECT_EQ(Mode(gz), 0640);

  // The archive holds every record in order and passed the split by less than one record.
  std::string text = Gunzip(gz);
  std::vector<std::string> recs = Records(text);
  // Rotation happens right after the n-th write, so all n records share the single archive.
  ASSERT_EQ(recs.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(std::regex_match(recs[i], std::regex(R"(- \d{8}_\d{6}\.\d{3}(Z|[+-]\d{4}): record )" +
                                                     std::to_string(i) + " " + pad + "\n")))
        << recs[i];
  }
  EXPECT_GE(static_cast<std::int64_t>(text.size()), split);
  // The write that reaches the split triggers the rotation, so without its last record the archive
  // is still below 1000 bytes.
  EXPECT_LT(static_cast<std::int64_t>(text.size() - recs.back().size()), split);

  // The next record starts a new file.
  scribo::Log("fresh");
  ASSERT_TRUE(fs::exists(dir + "/log"));
  EXPECT_EQ(Records(Read(dir + "/log")).size(), 1u);
  EXPECT_EQ(Mode(dir + "/log"), 0640);
}

TEST_F(ScriboRotated, KeepCountsArchivesPerBaseName) {
  // Five old archives plus the one made by rotation give six; Archive drops 6 - 3 + 1 = 4, keeping
  // log.20200105 and the new one.
  for (int i = 1; i <= 5; ++i) std::ofstream(dir + "/log.2020010" + std::to_string(i) + "_000000.gz") << "old";
  std::ofstream(dir + "/usermgr.20200101_000000.gz") << "other";
  std::ofstream(dir + "/usermgr.20200102_000000.gz") << "other";
  std::ofstream(dir + "/monitor.log.20200101_000000.gz") << "other";
  std::ofstream(dir + "/monitor.log") << "current of another base name\n";
  Install(100, 3);
  // A 120-character message alone passes the split of 100, so one record rotates the file.
  scribo::Log(std::string(120, 'r'));
  ASSERT_TRUE(Eventually([&] { return AllCompressed(dir, "log") && Archives(dir, "log").size() == 2; }))
      << ::testing::PrintToString(List(dir));
  std::vector<std::string> logs = Archives(dir, "log");
  EXPECT_EQ(logs[0], "log.20200105_000000.gz");
  EXPECT_TRUE(std::regex_match(logs[1], std::regex(R"(log\.\d{8}_\d{6}\.gz)"))) << logs[1];
  EXPECT_EQ(Archives(dir, "usermgr").size(), 2u);
  EXPECT_EQ(Archives(dir, "monitor.log").size(), 1u);
  EXPECT_EQ(Read(dir + "/monitor.log"), "current of another base name\n");
}

TEST_F(ScriboRotated, RotationsWithinOneSecondKeepEveryArchive) {
  // With a split of 1 each record rotates; archives made within one second get _001, _002 suffixes
  // that sort after the plain stamp.
  Install(1, 100);  // every record rotates
  for (int i = 0; i < 4; ++i) scribo::Log("r{{i}}", "i", i);
  ASSERT_TRUE(Eventually([&] { return AllCompressed(dir, "log") && Archives(dir, "log").size() == 4; }))
      << ::testing::PrintToString(List(dir));
  std::vector<std::string> archives = Archives(dir, "log");
  // Byte order is the order of rotation.
  for (int i = 0; i < 4; ++i) {
    std::string text = Gunzip(dir + "/" + archives[i]);
    EXPECT_TRUE(text.ends_with(": r" + std::to_string(i) + "\n")) << archives[i] << ": " << text;
  }
}

TEST_F(ScriboRotated, CloseCompressesTheArchivesHandedToHousekeeping) {
  Install(1, 100);  // every record rotates
  constexpr int n = 30;
  for (int i = 0; i < n; ++i) scribo::Log("r{{i}}", "i", i);
  // Close joins housekeeping only after its queue is empty, so no polling is needed below.
  handler->Close();
  // Nothing left for later: every archive is compressed once Close returned.
  std::vector<std::string> archives = Archives(dir, "log");
  ASSERT_EQ(archives.size(), static_cast<size_t>(n)) << ::testing::PrintToString(List(dir));
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(archives[i].ends_with(".gz")) << archives[i];
    EXPECT_TRUE(Gunzip(dir + "/" + archives[i]).ends_with(": r" + std::to_string(i) + "\n")) << archives[i];
  }
}

TEST_F(ScriboRotated, BaseNameRoutesAndIsNeverWritten) {
  Install(0, 0);
  // Blank base names fall back to "log" after trimming; " usermgr " is trimmed to "usermgr".
  scribo::Log("to log", "basename", "   ");
  scribo::Log("to usermgr", "basename", " usermgr ");
  scribo::NewLogger({scribo::WithBaseName("monitor.log")})("probe {{addr}}", "addr", "10.0.0.1");
  std::string log = Read(dir + "/log");
  std::string um = Read(dir + "/usermgr");
  std::string mon = Read(dir + "/monitor.log");
  EXPECT_TRUE(log.ends_with(": to log\n")) << log;
  EXPECT_TRUE(um.ends_with(": to usermgr\n")) << um;
  EXPECT_TRUE(mon.ends_with(": probe 10.0.0.1\n")) << mon;
  // Emit erases the basename attribute before formatting, so it never appears in any file.
  EXPECT_EQ((log + um + mon).find("basename"), std::string::npos);
}

TEST_F(ScriboRotated, BaseNameMustBeAPlainName) {
  Install(0, 0);
  const std::string outside = fs::path(dir).parent_path().string();
  // An absolute path outside the folder, an upward relative path, a subfolder and the dot names
  // all fail PlainName.
  const std::string names[] = {outside + "/" + fs::path(dir).filename().string() + "_abs", "../" + fs::path(dir).filename().string() + "_up",
                               "sub/log", "..", "."};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    base::testing::Capture cap;
    scribo::Log("record of " + name, "basename", name);
    std::string err = cap.Text();
    EXPECT_TRUE(err.starts_with("ERROR: scribo: invalid base name \"" + name + "\": not a plain file name\n")) << err;
    // A rejected record is written to standard error after the report instead of being dropped.
    EXPECT_NE(err.find(": record of " + name + "\n"), std::string::npos) << "the record is not lost: " << err;
  }
  EXPECT_FALSE(fs::exists(dir + "_abs"));
  EXPECT_FALSE(fs::exists(dir + "_up"));
  // Nothing was created, not even the default log file.
  EXPECT_TRUE(List(dir).empty());
}

TEST_F(ScriboRotated, SymbolicLinkIsNotFollowed) {
  Install(0, 0);
  std::string target = dir + "/elsewhere";
  std::ofstream(target) << "";
  // open uses O_NOFOLLOW, so it fails on the link; the record goes to standard error and the
  // target stays empty.
  fs::create_symlink(target, dir + "/log");
  base::testing::Capture cap;
  scribo::Log("kept safe");
  std::string err = cap.Text();
  EXPECT_TRUE(err.starts_with("ERROR: scribo: open " + dir + "/log: ")) << err;
  EXPECT_NE(err.find(": kept safe\n"), std::string::npos) << "the record is not lost: " << err;
  EXPECT_EQ(Read(target), "");
}

// The records go to a folder of the process's own under the temporary folder, never into a
// file that someone else laid out there beforehand.
TEST_F(ScriboRotated, UnwritableFolderSwitchesToAPrivateTemporaryFolder) {
  // A world-writable folder holding a 0666 "log" stands for a shared temporary folder where
  // someone laid out a file in advance.
  std::string tmp = MakeTempDir();
  ::chmod(tmp.c_str(), 0777);
  std::ofstream(tmp + "/log") << "";
  ::chmod((tmp + "/log").c_str(), 0666);
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  Install(0, 0);
  scribo::Log("before");
  ASSERT_TRUE(fs::exists(dir + "/log"));
  EXPECT_EQ(scribo::LogFolder(), dir);

  ::chmod(dir.c_str(), 0555);
  const bool root = ::geteuid() == 0;
  // setfsuid affects only the calling thread; this thread becomes the writer because no other
  // thread logs.
  if (root) ::setfsuid(65534);  // this thread only: root is never refused otherwise
  std::string err;
  {
    base::testing::Capture cap;
    // "log" is already open, so only a new base name forces an open into the read-only folder.
    // That open fails with a permission error and triggers the failover.
    scribo::Log("first refused", "basename", "usermgr");
    // By now the replacement handler is the default, so this record goes to the private folder.
    scribo::Log("after");
    err = cap.Text();
  }
  if (root) ::setfsuid(0);
  ::chmod(dir.c_str(), 0755);
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }

  EXPECT_TRUE(err.starts_with("ERROR: scribo: open " + dir + "/usermgr: permission denied\n")) << err;
  EXPECT_NE(scribo::DefaultHandler(), handler.get());
  EXPECT_EQ(Read(tmp + "/log"), "");
  std::vector<std::string> made = List(tmp);
  // Sorted, "log" comes before the private "scribo-" folder.
  ASSERT_EQ(made.size(), 2u);  // log and the private folder
  ASSERT_TRUE(made[1].starts_with("scribo-")) << made[1];
  const std::string own = tmp + "/" + made[1];
  EXPECT_NE(err.find("ERROR: scribo: records go to " + own + " from now on\n"), std::string::npos) << err;
  EXPECT_EQ(Mode(own), 0700);
  EXPECT_EQ(scribo::LogFolder(), own);
  EXPECT_TRUE(Read(own + "/usermgr").ends_with(": first refused\n"));
  EXPECT_TRUE(Read(own + "/log").ends_with(": after\n"));
  EXPECT_EQ(Mode(own + "/log"), 0640);
  // The old folder keeps only "before"; nothing written after the failure reached it.
  EXPECT_EQ(Records(Read(dir + "/log")).size(), 1u);
  // TearDown closes only the first handler, so the one made by the failover is closed here.
  if (scribo::Handler* fallback = scribo::DefaultHandler()) fallback->Close();
}

TEST_F(ScriboRotated, ConcurrentWritersWriteWholeRecords) {
  constexpr std::int64_t split = 64 * 1024;
  constexpr int threads = 8;
  constexpr int per_thread = 2000;
  Install(split, 1000);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      scribo::Logger log = scribo::NewLogger();
      for (int i = 0; i < per_thread; ++i) {
        // Record lengths vary and a multi-line attribute is attached, so an interleaved or torn
        // write would fail the regex below.
        log("w{{t}} #{{i}} <" + std::string(static_cast<size_t>(i % 50), '.') + ">", "t", t, "i", i, "extra", "line one\nline two");
      }
    });
  }
  for (std::thread& w : workers) w.join();
  ASSERT_TRUE(Eventually([&] { return AllCompressed(dir, "log"); }));

  std::vector<std::string> archives = Archives(dir, "log");
  ASSERT_GT(archives.size(), 2u);
  std::vector<std::string> texts;
  for (const std::string& a : archives) {
    texts.push_back(Gunzip(dir + "/" + a));
    std::vector<std::string> recs = Records(texts.back());
    EXPECT_GE(static_cast<std::int64_t>(texts.back().size()), split) << a;
    // Each archive reached the split and passed it by less than its last record.
    EXPECT_LT(static_cast<std::int64_t>(texts.back().size() - recs.back().size()), split) << a;
  }
  // The current file comes last: it holds the records written after the newest rotation.
  texts.push_back(Read(dir + "/log"));

  std::regex rec(R"(- \d{8}_\d{6}\.\d{3}(Z|[+-]\d{4}): w(\d) #(\d+) <(\.*)>\n  extra: \|\n    line one\n    line two\n)");
  std::vector<int> next(threads, 0);
  size_t total = 0;
  for (const std::string& text : texts) {
    for (const std::string& r : Records(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r, m, rec)) << r;
      int t = std::stoi(m[2]);
      int i = std::stoi(m[3]);
      // Archive names sort in rotation order, so each thread's counter must rise by one across all
      // files.
      EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
      EXPECT_EQ(m[4].length(), i % 50);
      next[t] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(threads * per_thread));
}

TEST(ScriboRotatedSetup, ErrorsAndDefaults) {
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/file") << "";
  // dir/file is a regular file, so making the folder below it fails.
  auto [h, err] = scribo::RotatedHandler(dir + "/file/sub", 0, 0);
  EXPECT_EQ(h, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with("mkdir " + dir + "/file/sub: ")) << err->Error();

  // Setup installs what the function returns and hands back its error.
  EXPECT_EQ(scribo::Setup([&] { return scribo::RotatedHandler(dir + "/a/b", 0, 0); }), nullptr);
  ASSERT_NE(scribo::DefaultHandler(), nullptr);
  scribo::Log("nested folders made");
  EXPECT_TRUE(Read(dir + "/a/b/log").ends_with(": nested folders made\n"));
  scribo::DefaultHandler()->Close();
  // A failing setup leaves no default handler installed, as the next line checks.
  EXPECT_NE(scribo::Setup([&] { return scribo::RotatedHandler(dir + "/file/x", 0, 0); }), nullptr);
  EXPECT_EQ(scribo::DefaultHandler(), nullptr);
}

}  // namespace
