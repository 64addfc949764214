// Uploads, the store's downloads and the cleaner the upload handler starts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/http/http_test_util.h"
#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/os.h"
#include "basilo/role.h"
#include "guardo/guardo.h"
#include "korvane/api/upload.h"
#include "korvane/start.h"
#include "korvane/tasks/store_cleaner.h"
#include "korvane/testing.h"
#include "usermgr/usermgr.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::Hub;
using korvane::testing::Response;
using korvane::testing::SetMtime;
using korvane::testing::WriteFile;
using SysClock = std::chrono::system_clock;

// Tokens: "good" opens a session, "boom" makes the check raise, anything else is refused.
base::Error fakeCheck(std::string_view token) {
  if (token == "boom") guardo::Raise("session table unreadable");
  if (token == "good") return nullptr;
  return base::NewError("token expired");
}

Response upload(Hub& h, const std::string& query, std::string body) {
  base::http::ClientRequest req("POST", "/api/upload?" + query);
  req.header.Set("Content-Type", "application/octet-stream");
  req.body = std::move(body);
  return h.Do(std::move(req));
}

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::detail::SetTokenCheck(fakeCheck);
    // The first pass runs as the hub starts; later ones would come an hour on.
    korvane::detail::SetCleanerOptions({.sleep = [](std::stop_token st, SysClock::duration) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, st, [] { return false; });
      return false;
    }});
  }
  void TearDown() override {
    korvane::stopStoreCleaner();
    korvane::detail::SetCleanerOptions({});
    korvane::detail::SetTokenCheck(nullptr);
  }
};

TEST_F(Uploads, RefusedTokensThenAnUploadAndItsDownload) {
  KORVANE_NEEDS_TEST_DB();
  Hub h;
  h.Serve({korvane::installUploadHandler});

  // Missing, refused and a check that failed: the same compact refusal, nothing stored.
  for (const char* query : {"name=a.txt", "name=a.txt&t=", "name=a.txt&t=stale", "name=a.txt&t=boom"}) {
    auto r = upload(h, query, "hello world");
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, "{\"mesg\":\"HTTP/401 无有效访问令牌\",\"code\":403}\n") << query;
  }
  EXPECT_FALSE(fs::exists(h.Dir() + "/s/a.txt"));

  auto ok = upload(h, "name=a.txt&t=good", "hello world");
  EXPECT_EQ(ok.code(), 200) << ok.body;
  auto dl = h.Get("/dl/a.txt");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "hello world");
  EXPECT_EQ(dl.header.Get("Content-Type"), "text/plain; charset=utf-8");

  auto part = h.Get("/dl/a.txt", {{"Range", "bytes=6-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "world");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 6-10/11");
  EXPECT_EQ(h.Get("/dl/a.txt", {{"If-Modified-Since", dl.header.Get("Last-Modified")}}).status, 304);
  auto head = h.Do(base::http::ClientRequest("HEAD", "/dl/a.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "11");
  EXPECT_EQ(head.body, "");

  auto missing = h.Get("/dl/none.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Without a folder per token the store is listed.
  EXPECT_NE(h.Get("/dl/").body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos);
}

TEST_F(Uploads, TokensOfUserManagement) {
  KORVANE_NEEDS_TEST_DB();
  korvane::detail::SetTokenCheck(nullptr);
  Hub h("", korvane::testing::Parts{.users = true});
  h.Serve({korvane::installUploadHandler});
  const uint64_t uid = korvane::testing::CreateAccount("up@example.com", 0);
  ASSERT_NE(uid, 0u);
  const std::string ended = usermgr::IssueToken(uid, basilo::RoleCustomer).first;
  const std::string dropped = usermgr::IssueToken(uid, basilo::RoleCustomer).first;  // ends the first
  usermgr::EndSession(dropped);  // no session behind it any more
  const std::string live = usermgr::IssueToken(uid, basilo::RoleCustomer).first;

  for (const std::string& t : {std::string(), std::string("not-a-token"), ended, dropped}) {
    auto r = upload(h, "name=u.txt&t=" + t, "data");
    EXPECT_EQ(r.body, "{\"mesg\":\"HTTP/401 无有效访问令牌\",\"code\":403}\n") << t;
  }
  auto ok = upload(h, "name=u.txt&t=" + live, "data");
  EXPECT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(h.Get("/dl/u.txt").body, "data");
}

// With the hub's own server options, as the example configuration sets the upload: an upload's
// head is judged before its body is read.
TEST_F(Uploads, HeadsAreJudgedBeforeTheBody) {
  KORVANE_NEEDS_TEST_DB();
  Hub h("upload_cfg: {queue: q, store: s, limit: 104857600, chunk: 0, conns: 1}");
  h.Serve({korvane::installUploadHandler});
  auto head = [](const std::string& query, size_t length) {
    return "POST /api/upload?" + query +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
  };
  const std::string refused = "{\"mesg\":\"HTTP/401 无有效访问令牌\",\"code\":403}\n";

  // A refused token with 50 MiB announced: the refusal, not "100 Continue", and no body sent.
  {
    base::http::testing::RawConn c(h.Port());
    c.Send(head("name=a.txt&t=stale", 50 << 20));
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), refused);
  }

  // The first upload is told to go on once its head took the token's slot, and stalls in its body.
  base::http::testing::RawConn first(h.Port());
  first.Send(head("name=c.txt&cnt=2&t=good", 10));
  ASSERT_EQ(first.Read().result_int(), 100);
  first.Send("12345");
  const std::string busy = "{\"mesg\":\"rate control: too many requests\",\"code\":429}\n";
  EXPECT_EQ(upload(h, "name=c.txt&cnt=2&idx=2&t=good", "x").body, busy);

  first.Send("67890");
  auto res = first.Read();
  EXPECT_EQ(res.body(), "{\"data\":\"2\",\"mesg\":\"awaiting next chunk\",\"code\":100}\n");
  // Once the first has its reply, the next is accepted.
  EXPECT_EQ(upload(h, "name=c.txt&cnt=2&idx=2&t=good", "x").code(), 200);
  EXPECT_EQ(h.Get("/dl/c.txt").body, "1234567890x");
}

TEST_F(Uploads, TheStoreKeepsItsTokenFoldersItsQueueAndTheRestOfTheDiskToItself) {
  KORVANE_NEEDS_TEST_DB();
  Hub h("upload_cfg: {queue: s/q, store: s, isolated: true}");
  WriteFile(h.Dir() + "/secret.txt", "outside");
  fs::create_directories(h.Dir() + "/s");
  fs::create_symlink(h.Dir() + "/secret.txt", h.Dir() + "/s/link.txt");
  h.Serve({korvane::installUploadHandler});

  ASSERT_EQ(upload(h, "name=a.txt&t=good", "mine").code(), 200);
  ASSERT_EQ(upload(h, "name=b.txt&t=good&cnt=2", "half").code(), 100);  // waits in the queue
  EXPECT_EQ(h.Get("/dl/good/a.txt").body, "mine");

  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/dl/", 404},         // the token folders are not listed
      {"/dl/good/", 404},
      {"/dl/good", 301},
      {"/dl/link.txt", 404},  // leads out of the store
      {"/dl/q/", 404},        // the queue inside the store
      {"/dl/q/good/b.txt.chunk_1_of_2", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Get(c.path).status, c.status) << c.path;
  ASSERT_TRUE(fs::exists(h.Dir() + "/s/q/good/b.txt.chunk_1_of_2"));

  // What clients cannot send through a cleaning router: ".." segments and NUL reach no file.
  auto files = korvane::storeFiles(korvane::config.Upload);
  for (const char* target : {"/dl/..%2fsecret.txt", "/dl/good/..%5c..%5csecret.txt", "/dl/a%00.txt", "/dl/..",
                             "/dl/good/../../secret.txt"}) {
    base::http::Request r("GET", target);
    base::http::ResponseRecorder w;
    files->ServeHTTP(w, r);
    EXPECT_EQ(w.code, 400) << target;
    EXPECT_EQ(w.body, "invalid URL path\n") << target;
  }
  base::http::Request fine("GET", "/dl/good/a..txt");
  base::http::ResponseRecorder w;
  files->ServeHTTP(w, fine);
  EXPECT_EQ(w.code, 404);  // dots inside a name are only a name
}

TEST_F(Uploads, CleanerRemovesFilesOfADayAndMoreAtOnce) {
  KORVANE_NEEDS_TEST_DB();
  Hub h;
  const fs::path store = h.Dir() + "/s";
  const auto now = SysClock::now();
  WriteFile(store / "old.bin", "x");
  WriteFile(store / "new.bin", "x");
  WriteFile(store / "folder" / "old-inside.bin", "x");
  SetMtime(store / "old.bin", now - 25h);
  SetMtime(store / "new.bin", now - 23h);
  SetMtime(store / "folder" / "old-inside.bin", now - 100h);
  SetMtime(store / "folder", now - 100h);

  std::promise<void> passed;
  korvane::detail::SetCleanerOptions({.sleep = [&passed](std::stop_token st, SysClock::duration) {
    passed.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });
    return false;
  }});
  h.Serve({korvane::installUploadHandler});
  ASSERT_EQ(passed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(store / "old.bin"));
  EXPECT_TRUE(fs::exists(store / "new.bin"));
  EXPECT_TRUE(fs::exists(store / "folder" / "old-inside.bin"));
  EXPECT_EQ(h.Get("/dl/old.bin").status, 404);
  EXPECT_EQ(h.Get("/dl/new.bin").status, 200);
}

}  // namespace
