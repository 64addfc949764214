/*
 * Drives Handler::recv through the fixture's send and status helpers against the queue and store
 * folders of testing::UploadFolders, checking what each request answers and what it leaves on
 * disk. Chunk requests go through saveChunk and, once every chunk is in, through the single merge
 * task; status requests take recv's query path. FailingSource and GatedSource control when a read
 * fails or proceeds, so faults and overlapping copies of one chunk can be staged. Tests that
 * change the global merge wait settings restore them afterwards.
 */
#include "parcelo/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "guardo/guardo.h"
#include "parcelo/parcelo.h"
#include "parcelo/testing.h"

namespace parcelo {
namespace {

using base::testing::Eventually;

namespace fs = std::filesystem;
using Result = std::pair<int, std::string>;
using testing::readFile;

// Plants files directly, so a test can set up a folder the way a failed merge would leave it.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A source that fails after handing out some bytes.
class FailingSource : public Source {
 public:
  FailingSource(std::string head, base::Error err) : head_(std::move(head)), err_(std::move(err)) {}
  // The first call hands out up to n bytes of the head; every later call raises err_. saveChunk's
  // fill loop therefore gets "BB" and then the raise, which recv's handler turns into the answer.
  std::size_t Read(char* buf, std::size_t n) override {
    if (done_) guardo::Raise(err_);
    done_ = true;
    std::size_t k = std::min(n, head_.size());
    head_.copy(buf, k);
    return k;
  }

 private:
  std::string head_;
  base::Error err_;
  bool done_ = false;
};

// A source that waits until the test lets it go, then hands out its text.
class GatedSource : public TextSource {
 public:
  GatedSource(std::string text, std::promise<void>& reading, std::shared_future<void> go)
      : TextSource(std::move(text)), reading_(reading), go_(std::move(go)) {}
  // The first Read signals reading_ and then blocks on go_. saveChunk has already made its own
  // temporary file by then, so a second copy of the chunk can run to the end in between.
  std::size_t Read(char* buf, std::size_t n) override {
    if (!started_) {
      started_ = true;
      reading_.set_value();
      go_.wait();
    }
    return TextSource::Read(buf, n);
  }

 private:
  std::promise<void>& reading_;
  std::shared_future<void> go_;
  bool started_ = false;
};

// Names in a folder, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  // The error code turns a missing folder into an empty list, so a folder that cleanup removed
  // reads as {}.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public testing::UploadFolders {
 protected:
  void SetUp() override {
    UploadFolders::SetUp();
    // recv polls for the merged file with this pause between looks. The value is a global shared
    // by every test, so TearDown sets it back.
    mergeWaitPauseMs = 5;
  }
  void TearDown() override {
    mergeWaitPauseMs = 100;
    UploadFolders::TearDown();
  }

  // A non-null file makes recv take the chunk path.
  Result send(const std::string& name, int64_t idx, int64_t cnt, const std::string& data, std::string md5 = "",
              int64_t size = 0, const std::string& token = "T") {
    Upload up;
    up.file = std::make_unique<TextSource>(data);
    up.token = token;
    up.name = name;
    up.idx = idx;
    up.cnt = cnt;
    up.md5 = std::move(md5);
    up.size = size;
    return handler().recv(up);
  }

  // file stays null and idx stays 1, so this is a status query; with an md5 and cnt 1 it becomes
  // the confirmation case.
  Result status(const std::string& name, int64_t cnt, std::string md5 = "", const std::string& token = "T") {
    Upload up;
    up.token = token;
    up.name = name;
    up.cnt = cnt;
    up.md5 = std::move(md5);
    return handler().recv(up);
  }

  fs::path wdir(const std::string& token = "T") const { return queue(token); }
};

// MD5 of "hello".
const std::string kHelloMD5 = "5d41402abc4b2a76b9719d911017c592";

TEST_F(StoreTest, OutOfOrderChunksMergeInNumberOrder) {
  // Only chunk 2 is present, so firstMissing returns 1. After chunk 1, {1,2} gives 3. Chunk 3
  // completes the set and triggers the merge.
  EXPECT_EQ(send("f.bin", 2, 3, "BB"), Result(100, "1"));
  EXPECT_EQ(send("f.bin", 1, 3, "A"), Result(100, "3"));
  EXPECT_EQ(send("f.bin", 3, 3, "CCC"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / "f.bin"), "ABBCCC");
  EXPECT_FALSE(fs::exists(wdir()));
  // No leftover file of a merge sits beside the result.
  EXPECT_FALSE(fs::exists(store() / ".f.bin"));
}

TEST_F(StoreTest, StatusQuery) {
  EXPECT_EQ(status("f.bin", 3), Result(404, "file not found"));
  EXPECT_EQ(send("f.bin", 1, 3, "A"), Result(100, "2"));
  EXPECT_EQ(status("f.bin", 3), Result(100, "2"));
  // Another chunk count is another upload.
  EXPECT_EQ(status("f.bin", 4), Result(404, "file not found"));
  EXPECT_EQ(send("f.bin", 2, 3, "B"), Result(100, "3"));
  EXPECT_EQ(status("f.bin", 3), Result(100, "3"));
  EXPECT_EQ(send("f.bin", 3, 3, "C"), Result(200, "0"));
  EXPECT_EQ(status("f.bin", 3), Result(200, "0"));
  // The MD5 confirmation of a finished file: only with cnt 1; a mismatch leaves the file.
  EXPECT_EQ(status("f.bin", 1, "0123456789abcdef0123456789abcdef"), Result(400, "file md5 mismatch"));
  EXPECT_EQ(readFile(store() / "f.bin"), "ABC");
  // With cnt 3, confirm is false, so the md5 is ignored.
  EXPECT_EQ(status("f.bin", 3, "0123456789abcdef0123456789abcdef"), Result(200, "0"));
}

TEST_F(StoreTest, StatusQueryWithAllChunksPresentKeepsThem) {
  // Left by a merge that failed: no file is stored, so the answer asks for the last chunk
  // again, which merges them anew; the query does not take them away.
  fs::create_directories(wdir());
  writeFile(wdir() / "f.bin.chunk_1_of_2", "A");
  writeFile(wdir() / "f.bin.chunk_2_of_2", "B");
  // Chunks {1,2} give firstMissing 3 > cnt 2, and no merge is pending, so the answer is cnt, "2".
  // chunks_seen stops recv from cleaning up.
  EXPECT_EQ(status("f.bin", 2), Result(100, "2"));
  EXPECT_TRUE(fs::exists(wdir() / "f.bin.chunk_1_of_2"));
  EXPECT_TRUE(fs::exists(wdir() / "f.bin.chunk_2_of_2"));
  EXPECT_EQ(send("f.bin", 2, 2, "B"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / "f.bin"), "AB");
}

// A merge still pending when the status query comes: the answer waits for it.
TEST_F(StoreTest, StatusQueryWaitsForAPendingMerge) {
  handler();
  // The merge task is held by an upload whose only chunk is a pipe the test writes to.
  fs::create_directories(wdir("X"));
  const fs::path pipe = wdir("X") / "x.chunk_1_of_1";
  // The merge task's appendFile blocks on opening this FIFO for reading. The writer's O_NONBLOCK
  // open keeps failing until a reader has it open, so success below means the merge task is held
  // here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  mergeRequest hold;
  hold.store = store().string();
  hold.wdir = wdir("X").string();
  hold.name = "x";
  hold.limit = cfg_->Limit;
  // hold keeps cnt 1 and vrfy false; submitMerge blocks this thread until the task answers.
  std::thread holder([&] { submitMerge(hold); });
  int writer = -1;
  ASSERT_TRUE(Eventually([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));

  EXPECT_EQ(send("y", 1, 2, "A"), Result(100, "2"));
  Result last, asked;
  std::thread sender([&] { last = send("y", 2, 2, "B"); });
  // y's merge is queued behind hold, so its key is already pending.
  EXPECT_TRUE(Eventually([&] { return mergePending(wdir().string(), "y", 2); }));
  std::thread query([&] { asked = status("y", 2); });
  // The query saw all chunks present and entered awaitMerge.
  EXPECT_TRUE(Eventually([&] { return mergeAwaiting.load() == 1; }));

  // One byte, then close gives EOF: hold stores "x" and frees the task for y. The query wakes,
  // finds no chunks and the file present, and answers 200.
  EXPECT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  holder.join();
  sender.join();
  query.join();
  EXPECT_EQ(last, Result(200, "0"));
  EXPECT_EQ(asked, Result(200, "0"));
  EXPECT_EQ(readFile(store() / "y"), "AB");
  EXPECT_EQ(readFile(store() / "x"), "x");
}

// Two copies of one chunk in flight: each writes its own file, and the one renamed last is
// the chunk, whole.
TEST_F(StoreTest, TwoCopiesOfOneChunkInFlight) {
  handler();
  // Each text is larger than the 256 KiB copy buffer, so each copy is written in more than one
  // piece.
  const std::string first(300000, 'a'), second(300000, 'b');
  std::promise<void> reading, go;
  Result late;
  std::thread slow([&] {
    Upload up;
    up.file = std::make_unique<GatedSource>(first, reading, go.get_future().share());
    up.token = "T";
    up.name = "f";
    up.idx = 1;
    up.cnt = 2;
    up.md5 = md5Hex(first);
    late = handler().recv(up);
  });
  reading.get_future().wait();  // its file is made, nothing written yet
  // The second copy renames first, so for now the chunk holds its text.
  EXPECT_EQ(send("f", 1, 2, second, md5Hex(second)), Result(100, "2"));
  EXPECT_EQ(readFile(wdir() / "f.chunk_1_of_2"), second);
  go.set_value();
  slow.join();
  EXPECT_EQ(late, Result(100, "2"));
  // The slow copy renames last and replaces the chunk whole.
  EXPECT_EQ(readFile(wdir() / "f.chunk_1_of_2"), first);
  // Each temporary file was renamed away; none is left.
  EXPECT_EQ(names(wdir()), std::vector<std::string>{"f.chunk_1_of_2"});
  EXPECT_EQ(send("f", 2, 2, "!"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / "f"), first + "!");
}

// A name may begin with a dot: the file being merged must not be the finished file of
// another upload.
TEST_F(StoreTest, MergeNeverReachesAnotherUploadsFile) {
  EXPECT_EQ(send(".victim", 1, 1, "theirs"), Result(200, "0"));
  EXPECT_EQ(send("victim", 1, 1, "mine"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / ".victim"), "theirs");
  EXPECT_EQ(readFile(store() / "victim"), "mine");
  // Merges build in ".parcelo-" numbered files, which neither name can match, and none remains.
  EXPECT_EQ(names(store()), (std::vector<std::string>{".victim", "victim"}));
}

TEST_F(StoreTest, ChunkChecks) {
  cfg_->Chunk = 4;
  struct Case {
    std::string data, md5;
    int64_t size;
    std::string want;
  } cases[] = {
      {"hello", "", 10, "size mismatch"},
      // A size problem hides the others.
      {"hellohello", "x", 9, "size mismatch"},
      {"hell", kHelloMD5, 4, "md5 mismatch, given: " + kHelloMD5 + ", actual: 4229d691b07b13341da53f17ab9f2416"},
      {"hello", kHelloMD5, 0, "chunk size 5 exceeds limit 4"},
      // The size limit replaces an MD5 problem.
      {"hello", "0123456789abcdef0123456789abcdef", 5, "chunk size 5 exceeds limit 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + "/" + c.md5);
    // Traced: "hello" with size 10 copies 5 ≠ 10. With size 0 no size check runs and 5 > 4. The
    // chunk-limit check runs after the md5 check, so its message overwrites an md5 one.
    EXPECT_EQ(send("f.bin", 1, 2, c.data, c.md5, c.size), Result(400, c.want));
    // The TempFile removes the rejected copy, and no chunk is renamed in.
    EXPECT_EQ(names(wdir()), std::vector<std::string>{});
  }
  // 4 equals the limit; only more than Chunk is refused.
  EXPECT_EQ(send("f.bin", 1, 2, "hell", "", 4), Result(100, "2"));
}

TEST_F(StoreTest, EmptyUploadAndSizeLimit) {
  // The lone zero-byte chunk is saved, but the merge sees st_size 0, answers 400 and cleans up.
  EXPECT_EQ(send("empty", 1, 1, ""), Result(400, "empty upload"));
  EXPECT_FALSE(fs::exists(store() / "empty"));

  std::string big(600000, 'x');
  EXPECT_EQ(send("big", 1, 2, big), Result(100, "2"));
  // saveChunk sums the present chunk sizes after renaming the chunk: 1200000 bytes pass the
  // fixture's Limit where 600000 do not. Both chunks therefore stay.
  EXPECT_EQ(send("big", 2, 2, big), Result(413, "file too large"));
  EXPECT_TRUE(fs::exists(wdir() / "big.chunk_1_of_2"));
  EXPECT_TRUE(fs::exists(wdir() / "big.chunk_2_of_2"));
  EXPECT_FALSE(fs::exists(store() / "big"));
}

TEST_F(StoreTest, VerifyHoldsTheFileUntilConfirmed) {
  cfg_->Verify = true;
  const fs::path held = store() / "f.txt.chunk_1_of_1";
  // Under Verify the merge renames into the held name, and saveChunk answers (100, "0") whatever
  // the merge said.
  EXPECT_EQ(send("f.txt", 1, 1, "hello"), Result(100, "0"));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(store() / "f.txt"));

  EXPECT_EQ(status("f.txt", 1), Result(100, "0"));
  // A mismatch unlinks the held file, so the next query finds nothing.
  EXPECT_EQ(status("f.txt", 1, "0123456789abcdef0123456789abcdef"), Result(400, "file md5 mismatch"));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(status("f.txt", 1), Result(404, "file not found"));

  EXPECT_EQ(send("f.txt", 1, 1, "hello"), Result(100, "0"));
  // A match renames the held file to its final name.
  EXPECT_EQ(status("f.txt", 1, kHelloMD5), Result(200, "0"));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(readFile(store() / "f.txt"), "hello");
}

TEST_F(StoreTest, VerifiedMergeFailureTimesOut) {
  mergeWaitLooks = 3;
  cfg_->Verify = true;
  // The merge refuses the empty file, but Verify still makes saveChunk answer "0". recv then looks
  // 3 times for a held file that never comes.
  EXPECT_EQ(send("empty", 1, 1, ""), Result(504, "file processing timeout"));
  mergeWaitLooks = 600;
}

TEST_F(StoreTest, IsolatedStoreFolderPerToken) {
  cfg_->Iso = true;
  // With Iso the store folder is store/token, made by newMergeRequest.
  EXPECT_EQ(send("f", 1, 1, "x", "", 0, "alice"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / "alice" / "f"), "x");
  EXPECT_FALSE(fs::exists(store() / "f"));
  EXPECT_EQ(status("f", 1, "", "alice"), Result(200, "0"));
  // bob has no chunks and no file under store/bob.
  EXPECT_EQ(status("f", 1, "", "bob"), Result(404, "file not found"));
}

TEST_F(StoreTest, ReadFaultsKeepStoredChunks) {
  struct Case {
    base::Error err;
    Result want;
    std::string logged;
  } cases[] = {
      {ErrReadLimit(), {413, "read limit exceeded"}, ""},
      {base::NewError("connection reset"), {500, ""}, "connection reset\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err->Error());
    const std::string before = logged();
    EXPECT_EQ(send("f", 1, 3, "A"), Result(100, "2"));
    Upload up;
    up.file = std::make_unique<FailingSource>("BB", c.err);
    up.token = "T";
    up.name = "f";
    up.idx = 2;
    up.cnt = 3;
    EXPECT_EQ(handler().recv(up), c.want);
    EXPECT_EQ(logged().substr(before.size()), c.logged);
    // The fault path's rmdir fails because chunk 1 is still there, and the TempFile took the
    // partial chunk 2.
    EXPECT_EQ(names(wdir()), std::vector<std::string>{"f.chunk_1_of_3"});
    EXPECT_EQ(status("f", 3), Result(100, "2"));
  }
  EXPECT_EQ(send("f", 2, 3, "B"), Result(100, "3"));
  EXPECT_EQ(send("f", 3, 3, "C"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / "f"), "ABC");

  // A fault in a fresh upload leaves no working folder behind.
  Upload up;
  up.file = std::make_unique<FailingSource>("x", base::NewError("gone"));
  up.token = "U";
  up.name = "g";
  // Here the working folder is empty, so the rmdir succeeds.
  EXPECT_EQ(handler().recv(up), Result(500, ""));
  EXPECT_FALSE(fs::exists(wdir("U")));
}

TEST_F(StoreTest, FailedMergeKeepsChunksAndIsNoSuccess) {
  // The merged file cannot take its name: a folder holds it.
  fs::create_directories(store() / "f" / "in the way");
  // A regular file cannot be renamed over a folder, so exec raises and reports 500 with the rename
  // text. clean stays false and the chunks are kept.
  EXPECT_EQ(send("f", 1, 2, "n"), Result(100, "2"));
  auto [code, text] = send("f", 2, 2, "ew");
  EXPECT_EQ(code, 500);
  EXPECT_NE(text.find("rename"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(wdir() / "f.chunk_1_of_2"));
  EXPECT_TRUE(fs::exists(wdir() / "f.chunk_2_of_2"));
  EXPECT_EQ(names(store()), std::vector<std::string>{"f"});  // no file being merged is left
  // Nothing was stored, and the status query says so.
  EXPECT_EQ(status("f", 2), Result(100, "2"));

  // Once the obstacle is gone, sending the last chunk again completes the upload.
  fs::remove_all(store() / "f");
  // The resent chunk replaces chunk 2, and the set merges anew.
  EXPECT_EQ(send("f", 2, 2, "ew"), Result(200, "0"));
  EXPECT_EQ(readFile(store() / "f"), "new");
}

TEST_F(StoreTest, PresentChunksMatchesOnlyThisUpload) {
  fs::create_directories(wdir());
  // Traced: the ".tmp" name fails the suffix, "02" has a leading zero, 4 > cnt, "_of_30" is
  // another count, and "ff"/"g" fail the prefix. "f.chunk__of_3" is 13 characters, equal to prefix
  // 8 plus suffix 5, so it is skipped.
  for (const char* f : {"f.chunk_1_of_3", "f.chunk_3_of_3", "f.chunk_2_of_3.tmp", "f.chunk_02_of_3", "f.chunk_4_of_3",
                        "f.chunk_2_of_30", "ff.chunk_2_of_3", "g.chunk_2_of_3", "f.chunk__of_3"}) {
    writeFile(wdir() / f, "x");
  }
  auto present = presentChunks(wdir().string(), "f", 3);
  EXPECT_EQ(present, (std::map<int64_t, uint64_t>{{1, 1}, {3, 1}}));
  EXPECT_EQ(firstMissing(present), 2);
  EXPECT_TRUE(presentChunks((root_ / "nowhere").string(), "f", 3).empty());

  // cleanup removes every name starting with "f.chunk_", whatever follows. The rmdir then fails
  // because two names remain.
  cleanup(wdir().string(), "f");
  EXPECT_EQ(std::distance(fs::directory_iterator(wdir()), fs::directory_iterator()), 2);  // ff.* and g.* stay
}

TEST_F(StoreTest, MergesOfManyUploadsAtOnce) {
  handler();  // made before the threads share it
  std::vector<std::thread> ts;
  std::vector<Result> got(8);
  // Eight uploads of one chunk each merge one after another through the single merge task.
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] { got[i] = send("f" + std::to_string(i), 1, 1, std::string(1000, 'a' + i)); });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(got[i], Result(200, "0")) << logged();
    EXPECT_EQ(readFile(store() / ("f" + std::to_string(i))), std::string(1000, 'a' + i));
  }
}

}  // namespace
}  // namespace parcelo
