// Chunked uploads over real loopback sockets: the handler mounted on the server with a token hook.
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/testing/eventually.h"
#include "parcelo/parcelo.h"
#include "parcelo/ratectl.h"
#include "parcelo/store.h"
#include "parcelo/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using Json = nlohmann::json;
using parcelo::md5Hex;
using parcelo::testing::readFile;

// A connection to the server that speaks raw HTTP/1.1, so a test can stall or cut a body.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A server that waits for a body the client never sends must not hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads one response to the end of the connection; returns its body.
  std::string response() {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    head_ = all.substr(0, end);
    std::string body = all.substr(end + 4);
    if (head_.find("Transfer-Encoding: chunked") != std::string::npos) {
      std::string out;
      size_t p = 0;
      for (;;) {
        size_t eol = body.find("\r\n", p);
        size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
        if (n == 0) break;
        out += body.substr(eol + 2, n);
        p = eol + 2 + n + 2;
      }
      body = out;
    }
    return body;
  }
  const std::string& head() const { return head_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string head_;
};

std::string requestHead(const std::string& method, const std::string& target, const std::string& ctype,
                        size_t length, bool expect = false) {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!ctype.empty()) h += "Content-Type: " + ctype + "\r\n";
  if (expect) h += "Expect: 100-continue\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return h;
}

class UploadTest : public parcelo::testing::UploadFolders {
 protected:
  void SetUp() override {
    UploadFolders::SetUp();
    cfg_->CORS = true;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    UploadFolders::TearDown();
  }

  void start(http::ServerOptions opts = {}) {
    // A server that reads every body up to the upload's bound ahead: the upload's checks of the
    // head must still come first.
    opts.buffered_body_bytes = parcelo::BodyBound(*cfg_);
    parcelo::Handler& h = handler();
    h.OnBeforeUpload([](std::string& token, http::Request&) -> base::Error {
      if (token.rfind("ok-", 0) != 0) return base::NewError("HTTP/401 no valid token");
      return nullptr;
    });
    auto mux = std::make_shared<http::ServeMux>();
    ASSERT_EQ(mux->Handle("/api/upload", h_), nullptr);
    server_ = std::make_unique<http::Server>(mux, opts);
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), nullptr);
    ASSERT_EQ(server_->Start(), nullptr);
  }

  std::string raw(const std::string& method, const std::string& target, const std::string& ctype,
                  const std::string& body) {
    Conn c(server_->Port());
    c.send(requestHead(method, target, ctype, body.size()) + body);
    return c.response();
  }

  Json call(const std::string& method, const std::string& target, const std::string& ctype, const std::string& body) {
    std::string text = raw(method, target, ctype, body);
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  // One chunk as the request body.
  Json chunk(const std::string& query, const std::string& data) {
    return call("POST", "/api/upload?t=ok-1&" + query, "application/octet-stream", data);
  }
  Json status(const std::string& query) {
    return call("POST", "/api/upload?t=ok-1", "application/x-www-form-urlencoded", query);
  }

  static Json reply(int code, const std::string& mesg) { return Json{{"mesg", mesg}, {"code", code}}; }
  static Json reply(int code, const std::string& mesg, const std::string& data) {
    return Json{{"data", data}, {"mesg", mesg}, {"code", code}};
  }
  static Json next(const std::string& n) { return reply(100, "awaiting next chunk", n); }
  static Json done() { return reply(200, "file uploaded successfully", ""); }

  fs::path queue(const std::string& token = "ok-1") const { return UploadFolders::queue(token); }

  std::unique_ptr<http::Server> server_;
};

TEST_F(UploadTest, OutOfOrderChunks) {
  start();
  EXPECT_EQ(chunk("name=a.bin&cnt=3&idx=2", "BB"), next("1"));
  EXPECT_EQ(chunk("name=a.bin&cnt=3&idx=1", "A"), next("3"));
  EXPECT_EQ(chunk("name=a.bin&cnt=3&idx=3", "CCC"), done());
  EXPECT_EQ(readFile(store() / "a.bin"), "ABBCCC");
  EXPECT_FALSE(fs::exists(queue()));

  // The same as multipart forms, the file's name taken from the part.
  auto part = [&](int idx, const std::string& data) {
    std::string b = "--XyZ\r\nContent-Disposition: form-data; name=\"idx\"\r\n\r\n" + std::to_string(idx) +
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" +
                    data + "\r\n--XyZ--\r\n";
    return call("POST", "/api/upload?t=ok-1&cnt=2", "multipart/form-data; boundary=XyZ", b);
  };
  EXPECT_EQ(part(2, "second"), next("1"));
  EXPECT_EQ(part(1, "first-"), done());
  EXPECT_EQ(readFile(store() / "p.png"), "first-second");
}

TEST_F(UploadTest, StatusQuery) {
  start();
  EXPECT_EQ(status("name=s.bin&cnt=3"), reply(404, "file not found"));
  EXPECT_EQ(chunk("name=s.bin&cnt=3&idx=1", "A"), next("2"));
  EXPECT_EQ(status("name=s.bin&cnt=3"), next("2"));
  EXPECT_EQ(chunk("name=s.bin&cnt=3&idx=2", "B"), next("3"));
  EXPECT_EQ(chunk("name=s.bin&cnt=3&idx=3", "C"), done());
  EXPECT_EQ(status("name=s.bin&cnt=3"), done());
  // With cnt 1 a given MD5 is checked against the finished file.
  EXPECT_EQ(status("name=s.bin&md5=" + md5Hex("ABC")), done());
  EXPECT_EQ(status("name=s.bin&md5=" + md5Hex("ABD")), reply(400, "file md5 mismatch"));
}

TEST_F(UploadTest, SizeAndMD5Mismatch) {
  start();
  EXPECT_EQ(chunk("name=m.bin&size=10", "123456789"), reply(400, "size mismatch"));
  const std::string wrong = md5Hex("other");
  EXPECT_EQ(chunk("name=m.bin&md5=" + wrong, "payload"),
            reply(400, "md5 mismatch, given: " + wrong + ", actual: " + md5Hex("payload")));
  EXPECT_FALSE(fs::exists(store() / "m.bin"));
  // Upper-case digits are as good as lower-case ones.
  std::string upper = md5Hex("payload");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(chunk("name=m.bin&size=7&md5=" + upper, "payload"), done());
  EXPECT_EQ(readFile(store() / "m.bin"), "payload");
}

TEST_F(UploadTest, Limits) {
  cfg_->Chunk = 700000;
  start();
  const std::string big(600000, 'x');
  EXPECT_EQ(chunk("name=l.bin&cnt=2&idx=1", big), next("2"));
  EXPECT_EQ(chunk("name=l.bin&cnt=2&idx=2", big), reply(413, "file too large"));
  EXPECT_TRUE(fs::exists(queue() / "l.bin.chunk_1_of_2"));
  EXPECT_TRUE(fs::exists(queue() / "l.bin.chunk_2_of_2"));
  EXPECT_FALSE(fs::exists(store() / "l.bin"));

  // A body beyond the chunk size and its allowance is cut off while it is read.
  EXPECT_EQ(chunk("name=c.bin", std::string(702049, 'y')), reply(413, "read limit exceeded"));
  EXPECT_EQ(chunk("name=c.bin", std::string(702048, 'y')), reply(400, "chunk size 702048 exceeds limit 700000"));
}

TEST_F(UploadTest, ConcurrentUploadsOfATokenAreLimited) {
  cfg_->Conns = 1;
  start();
  // The first upload stalls in the middle of its body and so keeps its slot.
  Conn first(server_->Port());
  first.send(requestHead("POST", "/api/upload?t=ok-1&name=c.bin&cnt=2", "application/octet-stream", 10) + "12345");
  base::testing::Eventually([&] { return cfg_->rc->count("ok-1") != 0; }, std::chrono::seconds(2), std::chrono::milliseconds(10));
  ASSERT_EQ(cfg_->rc->count("ok-1"), 1);

  EXPECT_EQ(chunk("name=c.bin&cnt=2&idx=2", "x"), reply(429, "rate control: too many requests"));
  {
    // Told at once, without being asked for the body.
    Conn waits(server_->Port());
    waits.send(requestHead("POST", "/api/upload?t=ok-1&name=c.bin&cnt=2&idx=2", "application/octet-stream", 1, true));
    EXPECT_EQ(Json::parse(waits.response(), nullptr, false), reply(429, "rate control: too many requests"));
    EXPECT_EQ(waits.head().rfind("HTTP/1.1 200 OK", 0), 0u) << waits.head();
  }
  // Another token is not held up.
  EXPECT_EQ(call("POST", "/api/upload?t=ok-2&name=o.bin", "application/octet-stream", "o"), done());

  first.send("67890");
  EXPECT_EQ(Json::parse(first.response()), next("2"));
  EXPECT_EQ(chunk("name=c.bin&cnt=2&idx=2", "x"), done());
  EXPECT_EQ(readFile(store() / "c.bin"), "1234567890x");
}

TEST_F(UploadTest, InterruptedUploadResumes) {
  start();
  const std::string a(300000, 'a'), b(300000, 'b'), c(300000, 'c');
  EXPECT_EQ(chunk("name=r.bin&cnt=3&idx=1", a), next("2"));
  auto connections = [&](size_t n) {
    return base::testing::Eventually([&] { return server_->Connections() == n; }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(10));
  };
  {
    // The connection drops halfway through the second chunk.
    Conn cut(server_->Port());
    cut.send(requestHead("POST", "/api/upload?t=ok-1&name=r.bin&cnt=3&idx=2", "application/octet-stream", b.size()) +
             b.substr(0, b.size() / 2));
    ASSERT_TRUE(connections(1));
    cut.close();
  }
  // The client asks how far it came once the server has given up on the cut request, which
  // left what it had of the chunk nowhere.
  ASSERT_TRUE(connections(0));
  EXPECT_EQ(status("name=r.bin&cnt=3"), next("2"));
  for (const auto& e : fs::directory_iterator(queue())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("r.bin.chunk_2_of_3")) << e.path();
  }
  EXPECT_EQ(chunk("name=r.bin&cnt=3&idx=2", b), next("3"));
  EXPECT_EQ(chunk("name=r.bin&cnt=3&idx=3", c), done());
  EXPECT_EQ(readFile(store() / "r.bin"), a + b + c);
}

TEST_F(UploadTest, LargeFileMerge) {
  cfg_->Limit = 40 << 20;
  cfg_->Chunk = 1 << 20;
  start();
  std::mt19937 rng(7);
  std::string file(24 << 20, '\0');
  for (auto& ch : file) ch = static_cast<char>(rng());
  const int cnt = 24;
  for (int i = cnt; i >= 1; i--) {  // last chunk first; the merge follows the numbers
    std::string piece = file.substr(static_cast<size_t>(i - 1) << 20, 1 << 20);
    Json want = i == 1 ? done() : next("1");
    EXPECT_EQ(chunk("name=big.bin&cnt=24&idx=" + std::to_string(i) + "&md5=" + md5Hex(piece), piece), want);
  }
  EXPECT_EQ(fs::file_size(store() / "big.bin"), file.size());
  EXPECT_EQ(md5Hex(readFile(store() / "big.bin")), md5Hex(file));
  EXPECT_EQ(status("name=big.bin&md5=" + md5Hex(file)), done());
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(UploadTest, UnsafeNamesAreRefused) {
  start();
  const Json badName = reply(400, "'name' must be a plain file name");
  const Json badToken = reply(400, "the upload token must be a plain file name");
  struct Case {
    std::string query;
    Json want;
  } cases[] = {
      {"t=ok-1&name=..", badName},
      {"t=ok-1&name=..%2F..%2Fescaped", badName},
      {"t=ok-1&name=%2Ftmp%2Fescaped", badName},
      {"t=ok-1&name=a%00b", badName},
      {"t=ok-1%2F..%2F..%2F..&name=escaped", badToken},
      {"t=ok-%2F&name=escaped", badToken},
      // The store's own files being merged have names no upload may take.
      {"t=ok-1&name=.parcelo-1", reply(400, "'name' must not begin with '.parcelo-'")},
      // Names and tokens the file system cannot hold: the longest name leaves room for the
      // chunk files made of it.
      {"t=ok-1&name=" + std::string(256, 'n'), reply(400, "'name' must not be longer than 218 bytes, given 256")},
      {"t=ok-1&cnt=100&name=" + std::string(215, 'n'), reply(400, "'name' must not be longer than 214 bytes, given 215")},
      {"t=ok-" + std::string(253, 't') + "&name=n", reply(400, "the upload token must not be longer than 255 bytes, given 256")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call("POST", "/api/upload?" + c.query, "application/octet-stream", "x"), c.want);
  }
  // A multipart file name is cut to its last element; ".." is still refused.
  std::string b =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"..\"\r\n\r\nx\r\n--B--\r\n";
  EXPECT_EQ(call("POST", "/api/upload?t=ok-1", "multipart/form-data; boundary=B", b), badName);

  EXPECT_TRUE(fs::is_empty(root_ / "queue"));
  EXPECT_TRUE(fs::is_empty(root_ / "store"));
  EXPECT_FALSE(fs::exists(root_ / "escaped"));

  // The longest name and token are taken.
  const std::string name(218, 'n'), token = "ok-" + std::string(252, 't');
  EXPECT_EQ(call("POST", "/api/upload?t=ok-1&name=" + name, "application/octet-stream", "x"), done());
  EXPECT_EQ(readFile(store() / name), "x");
  EXPECT_EQ(call("POST", "/api/upload?t=" + token + "&name=n", "application/octet-stream", "y"), done());
  EXPECT_EQ(readFile(store() / "n"), "y");
}

// The server's own bound on a body: a known length is refused before the handler runs, a
// chunked body when it passes the bound while the chunk is read.
TEST_F(UploadTest, BodyBeyondTheServerBound) {
  http::ServerOptions opts;
  opts.max_body_bytes = 1000;
  start(opts);
  std::string body(1500, 'z');
  Conn known(server_->Port());
  known.send(requestHead("POST", "/api/upload?t=ok-1&name=b.bin", "application/octet-stream", body.size()) + body);
  known.response();
  EXPECT_NE(known.head().find(" 413 "), std::string::npos) << known.head();

  auto chunked = [&](const std::string& ctype, const std::string& data) {
    Conn c(server_->Port());
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    c.send("POST /api/upload?t=ok-1&name=b.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
           ctype + "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + data + "\r\n0\r\n\r\n");
    return Json::parse(c.response(), nullptr, false);
  };
  const Json tooLarge = reply(413, "read limit exceeded");
  EXPECT_EQ(chunked("application/octet-stream", body), tooLarge);
  EXPECT_EQ(chunked("multipart/form-data; boundary=B",
                    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n" + body + "\r\n--B--\r\n"),
            tooLarge);
  EXPECT_EQ(chunked("application/octet-stream", std::string(900, 'z')), done());
  EXPECT_FALSE(fs::exists(queue()));
}

// A head that the upload refuses is answered at once, instead of "100 Continue", and its body is
// never read; a head that passes is told to go on.
TEST_F(UploadTest, RefusedHeadsAreAnsweredBeforeTheirBody) {
  cfg_->Chunk = 1 << 20;
  start();
  const std::string form = "multipart/form-data; boundary=B";
  struct Case {
    std::string target, ctype;
    Json want;
  } cases[] = {
      {"/api/upload?t=nope&name=h.bin", "application/octet-stream", reply(403, "HTTP/401 no valid token")},
      {"/api/upload?t=ok-1&name=h.bin&cnt=0", "application/octet-stream",
       reply(400, "'cnt' must be positive, given '0'")},
      {"/api/upload?t=ok-1", "application/octet-stream", reply(400, "missing 'name'")},
      {"/api/upload?t=ok-1&name=h.bin", "", reply(400, "mime: no media type")},
      // A form's token is judged before the form is read.
      {"/api/upload?t=nope", form, reply(403, "HTTP/401 no valid token")},
      {"/api/upload?t=nope", "application/x-www-form-urlencoded", reply(403, "HTTP/401 no valid token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.ctype);
    Conn conn(server_->Port());
    conn.send(requestHead("POST", c.target, c.ctype, 1 << 20, true));
    EXPECT_EQ(Json::parse(conn.response(), nullptr, false), c.want);
    EXPECT_EQ(conn.head().rfind("HTTP/1.1 200 OK", 0), 0u) << conn.head();
  }

  Conn conn(server_->Port());
  conn.send(requestHead("POST", "/api/upload?t=ok-1&name=h.bin", "application/octet-stream", 5, true));
  char buf[64];
  ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("hello");
  EXPECT_EQ(Json::parse(conn.response(), nullptr, false), done());
  EXPECT_EQ(readFile(store() / "h.bin"), "hello");
}

TEST_F(UploadTest, HookSettingsAndCrossOrigin) {
  start();
  EXPECT_EQ(call("POST", "/api/upload?t=nope&name=h.bin", "application/octet-stream", "x"),
            reply(403, "HTTP/401 no valid token"));
  EXPECT_EQ(raw("GET", "/api/upload?spec", "", ""), R"({"check":false,"chunk":0,"conns":0,"limit":1048576,"verify":false})"
                                                    "\n");
  Conn c(server_->Port());
  c.send(requestHead("OPTIONS", "/api/upload", "", 0));
  EXPECT_EQ(c.response(), "");
  EXPECT_NE(c.head().find("HTTP/1.1 200"), std::string::npos) << c.head();
  EXPECT_NE(c.head().find("Access-Control-Allow-Origin: *"), std::string::npos) << c.head();
}

}  // namespace
