#pragma once
// A fake SMTP server on 127.0.0.1 that captures every session: whether TLS was on, the PLAIN
// credentials it received, the envelope and the message.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/testca.h"

namespace fakes {

struct SmtpSession {
  bool tls = false;
  bool authed = false;
  std::string auth_user, auth_pass;  // as received, empty when no AUTH came
  std::string from, to;
  std::string data;  // the message, dot-unstuffed, CRLF as sent
};

struct SmtpOptions {
  const ServerCert* cert = nullptr;  // offers STARTTLS when set
  bool offer_auth = true;
  std::string user = "sender@example.com", pass = "secret";
  std::string bind = "127.0.0.1";  // a loopback address
  // The greeting: this many lines (continuations before the last), written a byte at a time
  // with trickle between the bytes when set.
  int greeting_lines = 1;
  std::chrono::milliseconds trickle{0};
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpOptions opts = {});
  ~SmtpServer();
  uint16_t port() const { return port_; }
  std::string addr(const std::string& host) const { return host + ":" + std::to_string(port_); }
  // The finished sessions, once the one in progress (if any) has ended.
  std::vector<SmtpSession> sessions() const;

 private:
  void serve(int fd);
  SmtpOptions opts_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool active_ = false;
  std::vector<SmtpSession> sessions_;
  std::jthread thread_;
};

}  // namespace fakes
