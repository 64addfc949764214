/*
 * Tests the upload handler through its replies. Most tests build an in-memory request, pass it to
 * handler().ServeHTTP, and compare the recorded status, headers and newline-ended JSON (mesg, code
 * and sometimes data). Later tests start a TestServer and write raw HTTP over sockets to watch
 * held, spooled and stored bytes. The fixture builds on UploadFolders, whose root_ holds the queue
 * and store folders. Changes to cfg_ take effect on later requests, even after handler() has been
 * called. Prepare runs the head's checks and takes a rate-control slot for the token; ServeHTTP
 * then reads the body and queues or stores the chunk.
 */
#include "base/http/http_test_util.h"
#include "base/http/multipart.h"
#include "base/http/recorder.h"
#include "base/testing/eventually.h"
#include "base/http/request.h"
#include "parcelo/parcelo.h"
#include "parcelo/ratectl.h"
#include "parcelo/store.h"
#include "parcelo/testing.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace parcelo {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;

using testing::readFile;

// Fixture that adds helpers for sending a single in-memory request to the handler built from cfg_.
class ServeTest : public testing::UploadFolders {
 protected:
  // CORS is on by default so replies can be checked for their cross-origin headers; a test that
  // needs it off sets cfg_->CORS to false itself.
  void SetUp() override {
    UploadFolders::SetUp();
    cfg_->CORS = true;
  }

  // Serves one request; `ctype` empty sends no Content-Type.
  http::ResponseRecorder serve(const std::string& method, const std::string& target, const std::string& ctype,
                               std::string body = {}, const std::string& remote = "10.0.0.1:4000") {
    http::Request r(method, target, std::move(body));
    if (!ctype.empty()) r.header.Set("Content-Type", ctype);
    // The remote address matters. The default upload token is derived from the client host and the
    // file name, and rate control counts per token, so tests that differ only in remote get
    // separate queue folders.
    r.remote_addr = remote;
    http::ResponseRecorder w;
    // ServeHTTP alone also runs the head's checks, so refused arguments are answered here without
    // a separate Prepare call.
    handler().ServeHTTP(w, r);
    return w;
  }

  // Posts `body` as a raw octet-stream chunk, with every argument in the query, and returns only
  // the reply text; the default body is one byte.
  std::string octet(const std::string& query, std::string body = "x") {
    return serve("POST", "/api/upload?" + query, "application/octet-stream", std::move(body)).body;
  }

};

// The spec query is answered the same way for every method, even with CORS on, and carries no
// cross-origin header. Limit and Check are not set here, so their defaults appear in the JSON.
TEST_F(ServeTest, SettingsQueryAnswersAnyMethodWithoutCrossOriginHeaders) {
  cfg_->Chunk = 1000;
  cfg_->Conns = 3;
  cfg_->Verify = true;
  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
    auto w = serve(method, "/api/upload?spec", "");
    EXPECT_EQ(w.code, 200) << method;
    EXPECT_EQ(w.header_map.Get("Content-Type"), "application/json");
    EXPECT_FALSE(w.header_map.Has("Access-Control-Allow-Origin"));
    // The keys come out in alphabetical order, which this exact string comparison relies on.
    EXPECT_EQ(w.body, R"({"check":false,"chunk":1000,"conns":3,"limit":1048576,"verify":true})"
                      "\n");
  }
}

// With CORS on, an OPTIONS preflight gets an empty 200 reply that lists the allowed origin,
// methods and headers.
TEST_F(ServeTest, CrossOrigin) {
  auto w = serve("OPTIONS", "/api/upload", "");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
  EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Headers"),
            "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
  // Replies carry them too.
  w = serve("POST", "/api/upload", "");
  EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Origin"), "*");

  // With CORS off, OPTIONS is no longer a preflight: it goes down the upload path and is refused
  // for its missing media type.
  cfg_->CORS = false;
  w = serve("OPTIONS", "/api/upload", "");
  EXPECT_FALSE(w.header_map.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(w.body, R"({"mesg":"mime: no media type","code":400})"
                    "\n");
}

// Table of refused inputs and their exact replies. A value that fails integer parsing returns key,
// val and the parser's error in data. The bounds checks are idx >= 1, cnt >= 1, size >= 0, idx <=
// cnt (so cnt=2&idx=3 fails) and cnt <= 1048576. A name or token that is "." or "..", or that
// holds a slash or NUL after URL decoding, is refused whether it comes from the query or from the
// form body.
TEST_F(ServeTest, RefusedArguments) {
  struct Case {
    std::string ctype, query, body, want;
  } cases[] = {
      {"", "name=f", "", R"({"mesg":"mime: no media type","code":400})"},
      {"application/octet-stream", "", "x", R"({"mesg":"missing 'name'","code":400})"},
      {"application/x-www-form-urlencoded", "", "cnt=2", R"({"mesg":"missing 'name'","code":400})"},
      {"application/octet-stream", "name=f&cnt=abc", "x",
       R"({"data":{"key":"cnt","val":"abc","err":"strconv.Atoi: parsing \"abc\": invalid syntax"},"mesg":"not a valid integer","code":400})"},
      {"application/octet-stream", "name=f&size=", "x",
       R"({"data":{"key":"size","val":"","err":"strconv.Atoi: parsing \"\": invalid syntax"},"mesg":"not a valid integer","code":400})"},
      {"application/octet-stream", "name=f&cnt=0", "x", R"({"mesg":"'cnt' must be positive, given '0'","code":400})"},
      {"application/octet-stream", "name=f&idx=0", "x", R"({"mesg":"'idx' must be positive, given '0'","code":400})"},
      {"application/octet-stream", "name=f&size=-1", "x",
       R"({"mesg":"'size' must not be negative, given '-1'","code":400})"},
      // Bounds that keep a request from walking or filling the queue beyond the size limit.
      {"application/octet-stream", "name=f&cnt=2&idx=3", "x",
       R"({"mesg":"'idx' must not exceed 'cnt', given '3'","code":400})"},
      {"application/octet-stream", "name=f&cnt=1048577", "x",
       R"({"mesg":"'cnt' must not exceed 1048576, given '1048577'","code":400})"},
      // Names that would leave the queue or store folder.
      {"application/octet-stream", "name=..", "x", R"({"mesg":"'name' must be a plain file name","code":400})"},
      {"application/octet-stream", "name=.", "x", R"({"mesg":"'name' must be a plain file name","code":400})"},
      {"application/octet-stream", "name=..%2Fetc%2Fpasswd", "x",
       R"({"mesg":"'name' must be a plain file name","code":400})"},
      {"application/octet-stream", "name=%2Ftmp%2Fx", "x", R"({"mesg":"'name' must be a plain file name","code":400})"},
      {"application/octet-stream", "name=a%00b", "x", R"({"mesg":"'name' must be a plain file name","code":400})"},
      {"application/x-www-form-urlencoded", "", "name=..", R"({"mesg":"'name' must be a plain file name","code":400})"},
      {"application/octet-stream", "name=f&t=..", "x",
       R"({"mesg":"the upload token must be a plain file name","code":400})"},
      {"application/octet-stream", "name=f&t=a%2F..%2F..", "x",
       R"({"mesg":"the upload token must be a plain file name","code":400})"},
      // Texts from the request are escaped for HTML.
      {"application/octet-stream", "name=f&md5=%3Cb%3E", "x",
       R"({"mesg":"md5 mismatch, given: \u003cb\u003e, actual: 9dd4e461268c8034f5c8564e155c67a6","code":400})"},
  };
  // Each case is served independently through the same handler, so a case that wrongly stored
  // something would show up in the folder checks after the loop.
  for (const auto& c : cases) {
    // SCOPED_TRACE tags a failure with its query and body, because many cases share the same
    // reply.
    SCOPED_TRACE(c.query + " / " + c.body);
    EXPECT_EQ(serve("POST", "/api/upload?" + c.query, c.ctype, c.body).body, c.want + "\n");
  }
  // The traversal name did not create a folder outside the queue and store.
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  // After the whole table, root_ still holds only its two folders; no refused name left a file or
  // folder beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // queue and store
  // Not one of the refused requests reached the store.
  EXPECT_TRUE(fs::is_empty(root_ / "store"));
}

TEST_F(ServeTest, CheckRequiresMD5) {
  // With Check on, a chunk without md5 is refused before its digest is compared.
  cfg_->Check = true;
  EXPECT_EQ(octet("name=f"), R"({"mesg":"missing 'md5'","code":400})"
                             "\n");
  // The digest is given in upper case and still matches, so the comparison ignores the case of the
  // hex.
  EXPECT_EQ(octet("name=f&md5=9DD4E461268C8034F5C8564E155C67A6"),
            R"({"data":"","mesg":"file uploaded successfully","code":200})"
            "\n");
}

TEST_F(ServeTest, Multipart) {
  // Builds a form with `fill`, then posts it with the writer's form-data Content-Type, which
  // carries its boundary.
  auto post = [&](const std::function<void(http::MultipartWriter&)>& fill, const std::string& query = "") {
    http::MultipartWriter mw;
    fill(mw);
    std::string ctype = mw.FormDataContentType();
    return serve("POST", "/api/upload" + query, ctype, mw.Finish()).body;
  };
  // A form with fields but no file part is refused.
  EXPECT_EQ(post([](auto& mw) { mw.WriteField("name", "f"); }),
            R"j({"mesg":"invalid multipart form (no matching file component)","code":400})j"
            "\n");
  // Two parts under "file" are refused as well; exactly one file part is accepted.
  EXPECT_EQ(post([](auto& mw) {
              mw.WriteFile("file", "a", "1");
              mw.WriteFile("file", "b", "2");
            }),
            R"j({"mesg":"invalid multipart form (file header count not 1)","code":400})j"
            "\n");
  // The part's own file name serves when "name" is empty; the query overrides form fields.
  EXPECT_EQ(post([](auto& mw) {
              // The form says cnt=9, but the query's cnt=2 wins, so this chunk is stored as 1 of 2
              // under the part's file name.
              mw.WriteField("cnt", "9");
              mw.WriteFile("file", "photo.png", "P1");
            },
                 "?cnt=2"),
            R"({"data":"2","mesg":"awaiting next chunk","code":100})"
            "\n");
  // The "name" field takes precedence over the part's own file name, so this chunk joins photo.png
  // as chunk 2 and completes it.
  EXPECT_EQ(post([](auto& mw) {
              mw.WriteField("name", "photo.png");
              mw.WriteField("idx", "2");
              mw.WriteField("cnt", "2");
              mw.WriteFile("file", "ignored", std::string(20000, 'z'));
            }),
            R"({"data":"","mesg":"file uploaded successfully","code":200})"
            "\n");
  // The stored file is the chunks joined in idx order: chunk 1's two bytes followed by chunk 2's
  // 20000.
  EXPECT_EQ(readFile(root_ / "store" / "photo.png"), "P1" + std::string(20000, 'z'));
  // A part's file name of ".." goes through the same name check as the field.
  EXPECT_EQ(post([](auto& mw) { mw.WriteFile("file", "..", "x"); }),
            R"({"mesg":"'name' must be a plain file name","code":400})"
            "\n");
}

TEST_F(ServeTest, FormTextChunksAndStatusQuery) {
  // In a url-encoded body, the file content is the text of the "file" field.
  const std::string form = "application/x-www-form-urlencoded";
  // A request without a file field asks for the queue's status; with no chunk of f queued yet, the
  // answer is 404.
  EXPECT_EQ(serve("POST", "/api/upload", form, "name=f&cnt=3").body,
            R"({"mesg":"file not found","code":404})"
            "\n");
  // After chunk 1 of 3, data names the next chunk the queue expects, 2.
  EXPECT_EQ(serve("POST", "/api/upload", form, "name=f&cnt=3&idx=1&file=abc").body,
            R"({"data":"2","mesg":"awaiting next chunk","code":100})"
            "\n");
  // A GET with name and cnt reports the same status without adding a chunk.
  EXPECT_EQ(serve("GET", "/api/upload?name=f&cnt=3", form).body,
            R"({"data":"2","mesg":"awaiting next chunk","code":100})"
            "\n");
  // Cookies are the first source; the body's fields replace them.
  http::Request r("POST", "/api/upload", "cnt=3&idx=2&file=def");
  r.header.Set("Content-Type", form);
  r.header.Set("Cookie", "name=f; idx=3");
  r.remote_addr = "10.0.0.1:4000";
  http::ResponseRecorder w;
  handler().ServeHTTP(w, r);
  EXPECT_EQ(w.body, R"({"data":"3","mesg":"awaiting next chunk","code":100})"
                    "\n");
}

// With Chunk=1000, the read bound is the chunk plus 2048 bytes for a form's overhead, which is
// 3048 bytes.
TEST_F(ServeTest, BodyLimit) {
  cfg_->Chunk = 1000;
  // 3048 bytes fit the read bound and are read whole, then refused by the chunk-size check with
  // 400.
  EXPECT_EQ(octet("name=f", std::string(3048, 'a')),
            R"({"mesg":"chunk size 3048 exceeds limit 1000","code":400})"
            "\n");
  // One byte more fails while reading, with 413, before the chunk size is looked at.
  EXPECT_EQ(octet("name=f", std::string(3049, 'a')),
            R"({"mesg":"read limit exceeded","code":413})"
            "\n");
  // A 4000-byte file part pushes the whole form past 3048, so the form is refused while it is
  // read.
  http::MultipartWriter mw;
  mw.WriteFile("file", "f", std::string(4000, 'a'));
  std::string ctype = mw.FormDataContentType();
  EXPECT_EQ(serve("POST", "/api/upload", ctype, mw.Finish()).body,
            R"({"mesg":"read limit exceeded","code":413})"
            "\n");
  // A body of exactly Chunk bytes is accepted.
  EXPECT_EQ(octet("name=f", std::string(1000, 'a')),
            R"({"data":"","mesg":"file uploaded successfully","code":200})"
            "\n");
}

TEST_F(ServeTest, FaultOutsideReceivingAnswersItsTextWithoutStack) {
  // multipart/form-data with no boundary fails outside argument checking. The HTTP status stays
  // 200, and the JSON carries code 500.
  auto w = serve("POST", "/api/upload?name=f", "multipart/form-data", "garbage");
  EXPECT_EQ(w.code, 200);
  // The fault reply starts with an empty data field, and its mesg contains no source-file
  // location.
  EXPECT_EQ(w.body.rfind(R"({"data":"","mesg":")", 0), 0u) << w.body;
  EXPECT_NE(w.body.find(R"(","code":500})"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find(".cpp"), std::string::npos) << w.body;
}

TEST_F(ServeTest, BeforeUploadHook) {
  std::string seen;
  // The hook receives the token by reference. Returning an error refuses the upload with the
  // error's text as mesg and code 403; rewriting the token changes which queue folder the chunk
  // lands in.
  handler().OnBeforeUpload([&](std::string& token, http::Request&) -> base::Error {
    seen = token;
    if (token == "bad") return base::NewError("HTTP/401 no valid token");
    token = "user-7";
    return nullptr;
  });
  EXPECT_EQ(octet("name=f&t=bad"), R"({"mesg":"HTTP/401 no valid token","code":403})"
                                   "\n");
  EXPECT_EQ(seen, "bad");
  EXPECT_EQ(octet("name=f&cnt=2&t=good"), R"({"data":"2","mesg":"awaiting next chunk","code":100})"
                                          "\n");
  // Chunk files are named <name>.chunk_<idx>_of_<cnt> under the folder of the token as the hook
  // rewrote it.
  EXPECT_TRUE(fs::exists(root_ / "queue" / "user-7" / "f.chunk_1_of_2"));

  // A form's token is judged before its body is read, so the hook's refusal comes before the
  // form's; an octet-stream chunk's arguments, all in its head, still come first.
  const std::string refused = R"({"mesg":"HTTP/401 no valid token","code":403})"
                              "\n";
  // For a form, name and the other arguments may still be in the body, so the token hook runs
  // first and its refusal comes before the broken body's fault.
  EXPECT_EQ(serve("POST", "/api/upload?t=bad", "multipart/form-data", "garbage").body, refused);
  EXPECT_EQ(serve("POST", "/api/upload?t=bad", "application/x-www-form-urlencoded", "cnt=2").body, refused);
  // An octet-stream request has all its arguments in the query, so a missing name is reported
  // before the hook runs.
  EXPECT_EQ(octet("t=bad"), R"({"mesg":"missing 'name'","code":400})"
                            "\n");
  // A missing media type is refused before the token is judged.
  EXPECT_EQ(serve("POST", "/api/upload?t=bad&name=f", "").body, R"({"mesg":"mime: no media type","code":400})"
                                                               "\n");
}

// The checks of the head run before the body is read; the slot they take is the request's.
TEST_F(ServeTest, HeadStage) {
  // Conns=1 lets a token hold just one slot at a time.
  cfg_->Conns = 1;
  cfg_->Chunk = 1000;
  // Requests are allocated on the heap so that one can be destroyed between Prepare and ServeHTTP
  // with r.reset().
  auto request = [](const std::string& target) {
    auto r = std::make_unique<http::Request>("POST", target, "x");
    r->header.Set("Content-Type", "application/octet-stream");
    r->remote_addr = "10.0.0.1:4000";
    return r;
  };
  auto r = request("/api/upload?t=T&name=f");
  http::ResponseRecorder w;
  // Prepare runs only the head stage. pre_read is how many body bytes the request may read: 1000 +
  // 2048 = 3048.
  BodyPlan plan = handler().Prepare(w, *r);
  EXPECT_FALSE(plan.answered);
  EXPECT_EQ(plan.pre_read, 3048u);  // the chunk and the room for its form
  EXPECT_EQ(w.body, "");
  // The slot is taken during Prepare and held while the body waits, so a second upload with token
  // T is refused with 429.
  EXPECT_EQ(cfg_->rc->count("T"), 1);
  EXPECT_EQ(octet("name=f&t=T"), R"({"mesg":"rate control: too many requests","code":429})"
                                 "\n");
  // ServeHTTP on the prepared request reads its body and finishes the upload; w is reused because
  // Prepare wrote nothing to it.
  handler().ServeHTTP(w, *r);
  EXPECT_EQ(w.body, R"({"data":"","mesg":"file uploaded successfully","code":200})"
                    "\n");
  // Serving the upload gives the slot back.
  EXPECT_EQ(cfg_->rc->count("T"), 0);

  // A request that ends after its head gives its slot back too.
  r = request("/api/upload?t=T&name=f");
  http::ResponseRecorder w2;
  EXPECT_FALSE(handler().Prepare(w2, *r).answered);
  EXPECT_EQ(cfg_->rc->count("T"), 1);
  // Destroying the request after Prepare releases its slot, so a client that disconnects after
  // sending its head does not keep the token busy.
  r.reset();
  EXPECT_EQ(cfg_->rc->count("T"), 0);

  // A refused head is answered there.
  r = request("/api/upload?t=T");
  http::ResponseRecorder w3;
  // When the head fails its checks, Prepare writes the reply itself and marks the plan answered,
  // with the cross-origin headers included.
  EXPECT_TRUE(handler().Prepare(w3, *r).answered);
  EXPECT_EQ(w3.body, R"({"mesg":"missing 'name'","code":400})"
                     "\n");
  EXPECT_EQ(w3.header_map.Get("Access-Control-Allow-Origin"), "*");

  // Chunks of any size: the whole file.
  cfg_->Chunk = 0;
  // With Chunk=0, the bound is the whole file: Limit (default 1048576) plus the same 2048 bytes of
  // form room.
  EXPECT_EQ(BodyBound(*cfg_), 1048576u + 2048);
}

TEST_F(ServeTest, DefaultTokenFollowsClientHostAndName) {
  // Every send has the same file name and query; only the client address changes.
  auto send = [&](const std::string& remote) {
    return serve("POST", "/api/upload?name=f&cnt=2", "application/octet-stream", "x", remote).body;
  };
  send("10.0.0.1:4000");
  // The port is dropped from the address, so this request lands in the same folder as the previous
  // one.
  send("10.0.0.1:4001");  // same host, another port: same folder
  // The brackets around the IPv6 host are dropped before the token is formed.
  send("[::1]:4000");
  // MD5 of "10.0.0.1:f" and of "::1:f".
  EXPECT_TRUE(fs::exists(root_ / "queue" / "cfe46bce1e38d5d490ff07bc38f4ecbd" / "f.chunk_1_of_2"));
  EXPECT_TRUE(fs::exists(root_ / "queue" / "60fc08cda2ecf783d036e3326cadcba4" / "f.chunk_1_of_2"));
  // Three requests from two hosts leave exactly two token folders.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "queue"), fs::directory_iterator()), 2);
}

TEST_F(ServeTest, ConcurrentUploadsPerToken) {
  cfg_->Conns = 1;
  // handler() is called first so that cfg_->rc exists before the test fills a slot directly.
  handler();
  ASSERT_NE(cfg_->rc, nullptr);
  // Taking T's only slot here acts like an upload of T already in progress.
  ASSERT_TRUE(cfg_->rc->add("T"));  // an upload of T in progress
  EXPECT_EQ(octet("name=f&t=T"), R"({"mesg":"rate control: too many requests","code":429})"
                                 "\n");
  // The limit applies per token, so U is not held back by T.
  EXPECT_EQ(octet("name=f&t=U"), R"({"data":"","mesg":"file uploaded successfully","code":200})"
                                 "\n");
  cfg_->rc->del("T");
  EXPECT_EQ(octet("name=f&t=T&cnt=2"), R"({"data":"2","mesg":"awaiting next chunk","code":100})"
                                       "\n");
  // The accepted chunk released its slot once it was served.
  EXPECT_EQ(cfg_->rc->count("T"), 0);  // the slot came back
}


// Over a real server: an upload holds what it sent, never the room its limit allows. Two chunked
// uploads of any size that send nothing leave room for a third whose 30 MiB chunk is stored (and
// never held in memory whole) while both are still open.
TEST_F(ServeTest, UploadsHoldWhatTheySentNotTheirLimit) {
  // Limit is 100 MiB and Chunk is 0, so each upload may read up to Limit + 2048 bytes; three such
  // bounds would be far above the 8 MiB peak checked below.
  cfg_->Limit = 100 << 20;
  cfg_->Chunk = 0;
  http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(120);
  // The server's own body cap is set above the uploads' bound, so only the handler's bound
  // applies.
  opts.max_body_bytes = (100 << 20) + (1 << 20);
  handler();
  http::testing::TestServer s(h_, opts);
  std::vector<std::unique_ptr<http::testing::Dialed>> idle;
  // A and B send only their heads, in chunked encoding, then stay open without sending any body
  // bytes.
  for (const char* t : {"A", "B"}) {
    idle.push_back(std::make_unique<http::testing::Dialed>(s.server.Port()));
    idle.back()->Send(std::string("POST /api/upload?t=") + t + "&name=idle HTTP/1.1\r\nHost: x\r\n" +
                      "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  constexpr size_t kChunk = 30 << 20;
  std::string chunk(kChunk, '\0');
  // The bytes repeat a pattern of 23 letters, so a shifted or reordered stretch of the stored file
  // would fail the comparison.
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>('a' + i % 23);
  http::testing::Dialed up(s.server.Port());
  timeval tv{30, 0};
  // A 30-second receive timeout turns a server that never replies into a failed test instead of a
  // hang.
  setsockopt(up.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<size_t> peak{0};
  std::atomic<bool> sending{true};
  // Samples HeldBytes about once every millisecond while the big upload is in flight, keeping the
  // highest value seen.
  std::thread watch([&] {
    while (sending) {
      peak = std::max(peak.load(), s.server.HeldBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  up.Send("POST /api/upload?t=C&name=big HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " + std::to_string(kChunk) + "\r\n\r\n" + chunk);
  const std::string reply = up.ReadBody();
  sending = false;
  watch.join();
  EXPECT_EQ(reply, R"({"data":"","mesg":"file uploaded successfully","code":200})"
                   "\n");
  // EXPECT_TRUE on a comparison keeps a failure from printing both 30 MiB strings.
  EXPECT_TRUE(readFile(store() / "big") == chunk);
  EXPECT_LT(peak.load(), size_t{8 << 20}) << peak.load();
  for (auto& c : idle) {
    char b;
    // A peek that does not block fails with EAGAIN on a socket that is still open but has no data;
    // a connection the server had closed would return 0 instead.
    ssize_t n = ::recv(c->fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    EXPECT_TRUE(n < 0 && errno == EAGAIN) << "an idle upload was closed";
  }
  // Once every upload has ended or waits with nothing sent, the spool holds nothing.
  EXPECT_EQ(s.server.SpooledBytes(), 0u);
}

// Reads one answer whole: head and body, until the server closes or the body's length has come.
std::string answerOf(http::testing::Dialed& c) {
  timeval tv{30, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char b[4096];
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      // Returns once the head is complete and the buffer holds the head, the blank line and
      // Content-Length bytes. For example, with the blank line at offset 100 and a length of 58,
      // it returns at 162 bytes or more. Without a Content-Length header in the head, it reads
      // until the server closes.
      if (at != std::string::npos && at < end && in.size() >= end + 4 + std::stoul(in.substr(at + 16))) return in;
    }
    ssize_t n = ::recv(c.fd, b, sizeof b, 0);
    // A close, an error or the 30-second timeout ends the read with whatever has arrived.
    if (n <= 0) return in;
    in.append(b, static_cast<size_t>(n));
  }
}

// Builds only the head, so a test can send the body in pieces or leave part of it unsent.
std::string octetHead(const std::string& query, size_t length) {
  return "POST /api/upload?" + query + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The upload's generic fault reply, whose mesg reveals no cause.
constexpr std::string_view kFault = R"({"data":"","mesg":"internal server error","code":500})"
                                    "\n";

// Each header is matched with its surrounding CRLFs, so only a whole header line counts.
void expectCrossOrigin(const std::string& answer) {
  EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Methods: DELETE, POST, GET, OPTIONS\r\n"), std::string::npos)
      << answer;
}

// What uploads hold in the spool has a bound of its own: past it a new upload gets the upload's
// fault reply, with its cross-origin headers, while the framework's bodies keep their room.
TEST_F(ServeTest, UploadsPastTheirSpoolBoundGetTheFaultReply) {
  // Limit is 4 MiB, well above both uploads, so only the 1 MiB spool bound can refuse them.
  cfg_->Limit = 4 << 20;
  http::ServerOptions opts;
  opts.spool_dir = (root_ / "spool").string();
  opts.max_upload_spool_bytes = 1 << 20;
  std::vector<std::string> serverLog;
  opts.log = [&](const std::string& line) { serverLog.push_back(line); };
  handler();
  http::testing::TestServer s(h_, opts);
  constexpr size_t kHeld = 1000000, kSent = 900000;
  http::testing::Dialed held(s.server.Port());
  // held announces 1,000,000 bytes but sends 900,000, which wait in the spool until the rest
  // arrives.
  held.Send(octetHead("t=A&name=held", kHeld) + std::string(kSent, 'h'));
  ASSERT_TRUE(base::testing::Eventually([&] { return s.server.SpooledBytes() == kSent; }, std::chrono::seconds(10)))
      << s.server.SpooledBytes();
  http::testing::Dialed late(s.server.Port());
  // 900,000 already spooled plus 200,000 more is 1,100,000, above the bound of 1,048,576, so this
  // upload is refused.
  late.Send(octetHead("t=B&name=late", 200000) + std::string(200000, 'l'));
  const std::string answer = answerOf(late);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
  EXPECT_TRUE(answer.ends_with(kFault)) << answer;
  expectCrossOrigin(answer);
  // The refusal's cause goes to logged(); the server log stays empty, as the last check shows.
  EXPECT_NE(logged().find("http: body spool full"), std::string::npos) << logged();
  EXPECT_FALSE(fs::exists(store() / "late"));
  EXPECT_LE(s.server.SpooledBytes(), size_t{1} << 20);

  // The last 100,000 bytes complete held's announced length, so it is stored whole despite the
  // refusal in between.
  held.Send(std::string(kHeld - kSent, 'h'));
  EXPECT_TRUE(answerOf(held).ends_with(R"({"data":"","mesg":"file uploaded successfully","code":200})"
                                       "\n"));
  EXPECT_EQ(fs::file_size(store() / "held"), kHeld);
  // The room is back once the held upload has ended.
  ASSERT_TRUE(base::testing::Eventually([&] { return s.server.SpooledBytes() == 0; }, std::chrono::seconds(10)));
  http::testing::Dialed again(s.server.Port());
  again.Send(octetHead("t=B&name=late", 200000) + std::string(200000, 'l'));
  EXPECT_TRUE(answerOf(again).ends_with(R"({"data":"","mesg":"file uploaded successfully","code":200})"
                                        "\n"));
  EXPECT_TRUE(serverLog.empty());  // a bound reached is no failure of the folder
}

// A spool that cannot take an upload's chunk answers the upload's fault reply with its
// cross-origin headers, never the server's plain refusal, and names the folder only in the log.
TEST_F(ServeTest, AChunkTheSpoolCannotTakeGetsTheFaultReply) {
  http::ServerOptions opts;
  const std::string spool = (root_ / "spool").string();
  opts.spool_dir = spool;
  std::mutex mu;
  std::vector<std::string> serverLog;
  // The log lambda and the final check both take mu before touching serverLog.
  opts.log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    serverLog.push_back(line);
  };
  handler();
  http::testing::TestServer s(h_, opts);
  // The folder is replaced by a plain file after the server has started, so the spool fails only
  // when a body is written to it.
  fs::remove_all(spool);
  std::ofstream(spool) << "not a folder";

  http::testing::Dialed octet(s.server.Port());
  octet.Send(octetHead("t=A&name=six", 6) + "sixsix");
  std::string answer = answerOf(octet);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
  EXPECT_TRUE(answer.ends_with(kFault)) << answer;
  expectCrossOrigin(answer);
  // The folder's path appears in the server log but never in a reply.
  EXPECT_EQ(answer.find(spool), std::string::npos) << answer;

  http::MultipartWriter mw;
  mw.WriteFile("file", "six", "sixsix");
  const std::string form = mw.Finish();
  http::testing::Dialed multipart(s.server.Port());
  multipart.Send("POST /api/upload?t=A HTTP/1.1\r\nHost: x\r\nContent-Type: " + mw.FormDataContentType() +
                 "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  answer = answerOf(multipart);
  // The multipart parser's error comes back wrapped in a code-500 reply rather than the generic
  // fault text.
  EXPECT_TRUE(answer.ends_with(R"({"data":"","mesg":"multipart: NextPart: http: body spool failed","code":500})"
                               "\n"))
      << answer;
  expectCrossOrigin(answer);
  EXPECT_EQ(answer.find(spool), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(store() / "six"));
  std::lock_guard lock(mu);
  // The log holds exactly one line, which names the folder and the failure.
  EXPECT_EQ(serverLog, std::vector<std::string>{"http: spool folder " + spool + ": create a file: not a directory"});
}

// A multipart upload's file part goes to the spool, unnamed, and counts as the upload's.
TEST_F(ServeTest, MultipartFilePartsGoToTheSpoolUnnamed) {
  // Looks at the spool once the upload has been served, while its request still holds the body
  // and the form.
  struct Looking : http::Handler {
    // The upload handler being wrapped; both calls are forwarded to it.
    std::shared_ptr<http::Handler> h;
    std::function<void()> look;
    // Prepare is forwarded unchanged, so the head stage and its slot behave as they do without the
    // wrapper.
    http::BodyPlan Prepare(http::ResponseWriter& w, http::Request& r) override { return h->Prepare(w, r); }
    // look runs after the reply is written but before the request, and with it the spooled body
    // and form, is destroyed.
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      h->ServeHTTP(w, r);
      look();
    }
  };
  const std::string spool = (root_ / "spool").string();
  size_t open = 0, named = 0;
  auto looking = std::make_shared<Looking>();
  handler();
  looking->h = h_;
  looking->look = [&] {
    // Counts files in the spool that are held open but cannot be reached by name, as distinct from
    // the named entries counted next.
    open = http::testing::FilesOpenIn(spool);
    named = static_cast<size_t>(std::distance(fs::directory_iterator(spool), {}));
  };
  http::MultipartWriter mw;
  mw.WriteFile("file", "part.bin", std::string(100000, 'p'));
  const std::string form = mw.Finish();
  const std::string request = "POST /api/upload?t=A HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                              mw.FormDataContentType() + "\r\nContent-Length: " + std::to_string(form.size()) +
                              "\r\n\r\n" + form;
  struct Case {
    size_t bound;
    std::string reply;
  } cases[] = {
      {2 * form.size(), R"({"data":"","mesg":"file uploaded successfully","code":200})"},  // the body and its part
      {form.size() + 1000, R"({"data":"","mesg":"http: body spool full","code":500})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    http::ServerOptions opts;
    opts.spool_dir = spool;
    opts.max_upload_spool_bytes = c.bound;
    // Each case starts its own server with a new bound, reusing the same wrapper and handler.
    http::testing::TestServer s(looking, opts);
    http::testing::Dialed client(s.server.Port());
    client.Send(request);
    const std::string answer = answerOf(client);
    EXPECT_TRUE(answer.ends_with(c.reply + "\n")) << answer;
    // Under both bounds, nothing in the spool keeps a name.
    EXPECT_EQ(named, 0u);
    // Its part, once stored: the body's file closed when it was read whole.
    if (c.reply.find("200") != std::string::npos) {
      // After a success only the part's file is still open; the body's file was closed once it had
      // been read whole.
      EXPECT_EQ(open, 1u);
    }
  }
  // part.bin was stored by the first, successful case; the refused case did not overwrite it.
  EXPECT_EQ(fs::file_size(store() / "part.bin"), 100000u);
}

}  // namespace
}  // namespace parcelo
