#include "base/http/internal/body.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/eventually.h"
#include "base/thread.h"

namespace base::http::internal {
namespace {

using namespace std::chrono_literals;

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

std::string StoredBody(const BodyStore& b) {
  std::string out(b.size(), '\0');
  for (uint64_t at = 0; at < b.size();) {
    auto [n, err] = b.ReadAt(at, std::span<char>(out.data() + at, out.size() - at));
    if (err || n == 0) return "read failed at " + std::to_string(at);
    at += n;
  }
  return out;
}

struct SpoolDir {
  std::string path = std::filesystem::temp_directory_path() / ("body-test-" + std::to_string(::getpid()));
  SpoolDir() { std::filesystem::remove_all(path); }
  ~SpoolDir() { std::filesystem::remove_all(path); }
};

// A body stays in memory while the budget and its memory bound have room, moves on whole into a
// spool file past either, and the spool's bound refuses what does not fit; every byte reads back.
TEST(BodyStore, MemoryThenSpoolWithinTheirBounds) {
  SpoolDir dir;
  Budget budget(1 << 20, 1 << 17);
  Spool spool(dir.path, 3 << 20, 3 << 20);
  ASSERT_EQ(spool.Start(), nullptr);
  std::string body;
  for (int i = 0; body.size() < (2 << 20); ++i) body += std::to_string(i) + ",";
  struct Case {
    const char* name;
    size_t memory_most;
    size_t size;
    bool in_file;
  };
  for (const Case& c : {Case{"small", 1 << 20, 100000, false}, Case{"past its memory bound", 64 << 10, 100000, true},
                        Case{"past the budget", 4 << 20, 2 << 20, true}}) {
    SCOPED_TRACE(c.name);
    BodyStore store(budget, spool);
    for (size_t at = 0; at < c.size; at += 7000) {
      ASSERT_EQ(store.Append(body.data() + at, std::min<size_t>(7000, c.size - at), c.memory_most), nullptr);
    }
    EXPECT_EQ(store.InFile(), c.in_file);
    EXPECT_EQ(StoredBody(store), body.substr(0, c.size));
    EXPECT_LE(budget.Held(), 1 << 20);
    EXPECT_EQ(spool.Bytes(), c.in_file ? static_cast<int64_t>(c.size) : 0);
    store.Clear();
    EXPECT_EQ(budget.Held(), 0);
  }
  // A large file counts until the spool's thread has closed it.
  ASSERT_TRUE(base::testing::Eventually([&] { return spool.Bytes() == 0; }, 10s)) << spool.Bytes();
  // A body in a file of its own counts against the uploads' bound: neither takes the other's room.
  BodyStore a(budget, spool), b(budget, spool), own(budget, spool), own2(budget, spool);
  own.ToFile();
  own2.ToFile();
  ASSERT_EQ(own.Append(body.data(), 2 << 20, 0), nullptr);
  ASSERT_EQ(a.Append(body.data(), 2 << 20, 0), nullptr);
  EXPECT_EQ(b.Append(body.data(), 2 << 20, 0), ErrSpoolFull());
  EXPECT_EQ(own2.Append(body.data(), 2 << 20, 0), ErrSpoolFull());
  EXPECT_EQ(spool.Bytes(), 4 << 20);
  EXPECT_EQ(spool.Bytes(Spool::kUploads), 2 << 20);
  EXPECT_EQ(spool.Bytes(Spool::kBodies), 2 << 20);
}

// Start makes the folder, clears what a crash left and proves a file can be written there; a
// folder that cannot take one fails naming the folder and the reason.
TEST(Spool, StartProvesTheFolderOrNamesIt) {
  SpoolDir dir;
  std::filesystem::create_directories(dir.path);
  std::ofstream(dir.path + "/http-body-AbC123") << "stale";
  std::ofstream(dir.path + "/http-body-AbC123.chunk_1_of_1") << "kept";
  {
    Spool spool(dir.path + "/made/below", 1, 1);
    EXPECT_EQ(spool.Start(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/made/below"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/made/below"));  // the proof leaves nothing
  }
  {
    Spool spool(dir.path, 1, 1);
    EXPECT_EQ(spool.Start(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/http-body-AbC123"));
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/http-body-AbC123.chunk_1_of_1"));
  }
  const std::string file = dir.path + "/http-body-AbC123.chunk_1_of_1";
  // A folder without write permission; root passes permissions, but not a read-only file system.
  const bool root = ::geteuid() == 0;
  const std::string locked = root ? "/sys" : dir.path + "/locked";
  if (!root) {
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  struct Case {
    std::string folder, error;
  } cases[] = {
      {file + "/spool", "spool folder " + file + "/spool: mkdir " + file + "/spool: not a directory"},
      {locked, "spool folder " + locked + ": create a file: "},  // the reason differs by file system
  };
  for (const Case& c : cases) {
    Spool spool(c.folder, 1, 1);
    Error err = spool.Start();
    ASSERT_TRUE(err) << c.folder;
    EXPECT_EQ(err->Error().substr(0, c.error.size()), c.error);
    if (c.error.ends_with(": ")) EXPECT_GT(err->Error().size(), c.error.size() + 3) << err->Error();
    else EXPECT_EQ(err->Error(), c.error);
  }
}

// A spool that fails while running says so in the log with its folder and the reason, once a
// minute at most; what callers get names neither.
TEST(Spool, FailuresAreLoggedOnceAMinute) {
  SpoolDir dir;
  std::vector<std::string> lines;
  Spool::Clock::time_point now{};
  Spool spool(
      dir.path, 1 << 20, 1 << 20, [&](const std::string& line) { lines.push_back(line); }, [&] { return now; });
  ASSERT_EQ(spool.Start(), nullptr);
  std::filesystem::remove_all(dir.path);
  std::ofstream(dir.path) << "not a folder";
  Error err;
  EXPECT_EQ(spool.Create(err), -1);
  EXPECT_EQ(err, ErrSpoolFailed());
  EXPECT_EQ(err->Error(), "http: body spool failed");
  now += std::chrono::seconds(59);
  EXPECT_EQ(spool.Create(err), -1);
  EXPECT_EQ(spool.Failed("write", ENOSPC), ErrSpoolFailed());
  EXPECT_EQ(lines, std::vector<std::string>{"http: spool folder " + dir.path + ": create a file: not a directory"});
  now += std::chrono::seconds(1);
  EXPECT_EQ(spool.Failed("write", ENOSPC), ErrSpoolFailed());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "http: spool folder " + dir.path + ": write: no space left on device");
  std::filesystem::remove(dir.path);
}

// Closing a large spool file, which can take the file system long, is left to the spool's own
// thread: its bytes are released and its descriptor closed once that is done, and a spool that
// ends with closes still to do does them first. A file is never left open for want of a thread.
TEST(BodyStore, LargeFilesCloseAsideAndNothingIsLeftOpen) {
  SpoolDir dir;
  Budget budget(1 << 20, 1 << 17);
  const size_t before = OpenDescriptors();
  const std::string body(3 << 20, 'b');
  {
    auto spool = std::make_unique<Spool>(dir.path, 64 << 20, 64 << 20);
    ASSERT_EQ(spool->Start(), nullptr);
    for (int round = 0; round < 2; ++round) {  // the second round starts the closer again
      for (int i = 0; i < 4; ++i) {
        BodyStore store(budget, *spool);
        store.ToFile();
        ASSERT_EQ(store.Append(body.data(), body.size(), 0), nullptr);
        ASSERT_EQ(store.Append(body.data(), 1000, 0), nullptr);
      }
      EXPECT_TRUE(base::testing::Eventually([&] { return spool->Bytes() == 0 && OpenDescriptors() == before; }, 10s))
          << spool->Bytes() << " " << OpenDescriptors();
    }
    // Without a thread to be had, the file is closed where it is let go.
    base::SetThreadRefusal([] { return true; });
    {
      BodyStore store(budget, *spool);
      store.ToFile();
      ASSERT_EQ(store.Append(body.data(), body.size(), 0), nullptr);
    }
    base::SetThreadRefusal(nullptr);
    EXPECT_EQ(spool->Bytes(), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    for (int i = 0; i < 4; ++i) {
      BodyStore store(budget, *spool);
      store.ToFile();
      ASSERT_EQ(store.Append(body.data(), body.size(), 0), nullptr);
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(budget.Held(), 0);
}

}  // namespace
}  // namespace base::http::internal
