#pragma once
// Loopback helpers for the HTTP tests: a server on a free port and a raw client connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/http/server.h"

namespace base::http::testing {

// An error's text, "<nil>" for none.
inline std::string Text(const Error& e) { return e ? e->Error() : "<nil>"; }

// The files a process (0: this one) holds open in a folder, named or not: a spool's files have no
// name, so the folder's listing never shows them.
inline size_t FilesOpenIn(const std::string& dir, pid_t pid = 0) {
  const std::string fds = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/fd";
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir + "/")) ++n;
  }
  return n;
}

struct TestServer {
  explicit TestServer(std::shared_ptr<Handler> h, ServerOptions opts = {}) : server(std::move(h), opts) {
    if (Error e = server.Listen("127.0.0.1:0")) throw std::runtime_error(e->Error());
    if (Error e = server.Start()) throw std::runtime_error(e->Error());
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
  }
  Server server;
};

// One client connection speaking raw bytes, with a parser for the answers.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : sock_(ioc_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Errors are ignored: a server may close before it has read everything.
  void Send(const std::string& bytes) {
    boost::beast::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(bytes), ec);
  }

  // Reads one response; status 0 when the connection ended first.
  boost::beast::http::response<boost::beast::http::string_body> Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.body_limit(1 << 30);
    p.skip(head);
    boost::beast::error_code ec;
    boost::beast::http::read(sock_, buf_, p, ec);
    if (ec) {
      boost::beast::http::response<boost::beast::http::string_body> none;
      none.result(0u);  // a default response says 200
      return none;
    }
    return p.release();
  }
  // Everything until the server closes the connection.
  std::string ReadToClose() {
    std::string out;
    char b[4096];
    boost::beast::error_code ec;
    out.append(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    for (;;) {
      size_t n = sock_.read_some(boost::asio::buffer(b), ec);
      out.append(b, n);
      if (ec) break;
    }
    return out;
  }
  // True when the server closed the connection (read gives EOF) within the wait.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    sock_.non_blocking(false);
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[1];
    ssize_t n = ::recv(sock_.native_handle(), b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// A plain client socket: thousands of them are needed, where a RawConn costs three descriptors.
struct Dialed {
  explicit Dialed(uint16_t port, int rcvbuf = 0) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};  // a test that fails must not hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Dialed() { ::close(fd); }
  bool Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The body of one response with a Content-Length; empty when none came.
  std::string ReadBody() {
    char b[16384];
    size_t end = std::string::npos, want = 0;
    for (;;) {
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > end) return "";
        want = end + 4 + std::stoul(in.substr(at + 16));
      }
      if (end != std::string::npos && in.size() >= want) {
        std::string got = in.substr(end + 4, want - end - 4);
        in.erase(0, want);
        return got;
      }
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return "";
      in.append(b, static_cast<size_t>(n));
    }
  }
  int fd;
  bool ok = false;
  std::string in;  // received, not yet returned
};

}  // namespace base::http::testing
