/*
 * Runs a fake SMTP server. The constructor binds a listening socket, reads back the port the
 * kernel chose, and starts a thread that accepts one connection at a time and hands it to serve.
 * serve speaks a small subset of SMTP over a Line, which buffers reads into lines and can switch
 * to TLS after STARTTLS, using a context that serverContext builds from the options' PEM
 * certificate. Each finished session is appended to sessions_ under mu_. active_ and cv_ let
 * sessions() wait until the session in progress has ended before it copies the list.
 */
#include "tests/fakes/smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <thread>

#include "base/b64.h"

namespace fakes {
namespace {

// A line-oriented connection that can switch to TLS.
struct Line {
  // The accepted socket; the accept loop closes it after serve returns, Line never does.
  int fd;
  // Set by serve once STARTTLS is accepted; from then on every read and write goes through it
  // instead of the raw socket.
  SSL* ssl = nullptr;
  // Bytes received past the last returned line, kept for the next read so that a packet carrying
  // several commands loses none of them.
  std::string buf;

  bool write(const std::string& s) {
    if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send counts as a failure.
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Returns one line without its LF and any trailing CR: buffered "EHLO x\r\nQUIT" yields "EHLO x"
  // and keeps "QUIT" until its newline arrives. Returns false on end of stream, on an error, or
  // when the receive timeout set by the accept loop expires.
  bool read(std::string& line) {
    for (;;) {
      if (auto nl = buf.find("\n"); nl != std::string::npos) {
        line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf.erase(0, nl + 1);
        return true;
      }
      char b[4096];
      int n = ssl ? SSL_read(ssl, b, sizeof b) : static_cast<int>(::recv(fd, b, sizeof b, 0));
      if (n <= 0) return false;
      buf.append(b, static_cast<size_t>(n));
    }
  }
};

// Builds a TLS server context from PEM strings held in memory. The context takes its own
// references, so the parsed certificate, key and buffers are freed here and the caller frees only
// the context.
SSL_CTX* serverContext(const ServerCert& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

}  // namespace

SmtpServer::SmtpServer(SmtpOptions opts) : opts_(std::move(opts)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, opts_.bind.c_str(), &a.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake smtp: cannot listen");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll timeout lets the loop notice a stop request instead of blocking in accept,
      // so the destructor's join returns promptly.
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lk(mu_);
        // Set before serve runs, so a sessions() call made while this connection is open waits for
        // it to finish.
        active_ = true;
      }
      timeval tv{5, 0};
      // A five-second receive timeout ends a session whose client stalls, so neither the loop nor
      // the destructor stays stuck in a read.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(fd);  // one session at a time is all the tests need
      ::close(fd);
    }
  });
}

SmtpServer::~SmtpServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listen_fd_);
}

std::vector<SmtpSession> SmtpServer::sessions() const {
  std::unique_lock lk(mu_);
  // Waits at most ten seconds for the session in progress; on timeout it returns the sessions
  // finished so far.
  cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !active_; });
  return sessions_;
}

void SmtpServer::serve(int fd) {
  SmtpSession s;
  Line c{fd, nullptr, {}};
  SSL_CTX* ctx = nullptr;
  // Called once after the command loop, however the loop ended (QUIT, end of stream or a failed
  // handshake), so the session is recorded and waiters are woken.
  auto done = [&] {
    if (c.ssl) SSL_free(c.ssl);
    if (ctx) SSL_CTX_free(ctx);
    std::lock_guard lk(mu_);
    sessions_.push_back(s);
    active_ = false;
    cv_.notify_all();
  };
  std::string greeting;
  // greeting_lines of 3 gives two "220-" continuation lines, then the final "220 " line.
  for (int i = 1; i < opts_.greeting_lines; ++i) greeting += "220-fake greets you\r\n";
  greeting += "220 fake ESMTP\r\n";
  // With trickle set, the greeting goes out one byte per write with a pause between bytes, so the
  // client must put together a reply split over many reads.
  if (opts_.trickle.count() > 0) {
    for (char ch : greeting) {
      if (!c.write(std::string(1, ch))) break;
      std::this_thread::sleep_for(opts_.trickle);
    }
  } else {
    c.write(greeting);
  }
  std::string line;
  while (c.read(line)) {
    std::string verb = line.substr(0, line.find(' '));
    for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (verb == "EHLO") {
      std::string r = "250-fake\r\n";
      // STARTTLS is advertised only before TLS is on, so an EHLO after the handshake leaves it
      // out.
      if (opts_.cert && !s.tls) r += "250-STARTTLS\r\n";
      if (opts_.offer_auth) r += "250-AUTH PLAIN LOGIN\r\n";
      c.write(r + "250 8BITMIME\r\n");
    } else if (verb == "STARTTLS" && opts_.cert && !s.tls) {
      c.write("220 ready\r\n");
      ctx = serverContext(*opts_.cert);
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      // "220 ready" goes out in plain text before the handshake; a failed handshake ends the
      // session.
      if (SSL_accept(c.ssl) != 1) break;
      s.tls = true;
    } else if (verb == "AUTH") {
      std::string plain;
      auto sp = line.rfind(' ');
      // The last space-separated word is decoded as a PLAIN response. For a decoded value made of
      // an empty authzid, a NUL, "u", a NUL and "p", a is 0 and b is 2, so the user is "u" and the
      // password is "p".
      base::b64::StdDecode(line.substr(sp + 1), plain);
      auto a = plain.find('\0'), b = plain.find('\0', a + 1);
      if (a != std::string::npos && b != std::string::npos) {
        s.auth_user = plain.substr(a + 1, b - a - 1);
        s.auth_pass = plain.substr(b + 1);
      }
      // Compared on every AUTH, so a later failed attempt clears an earlier success.
      s.authed = s.auth_user == opts_.user && s.auth_pass == opts_.pass;
      c.write(s.authed ? "235 2.7.0 accepted\r\n" : "535 5.7.8 authentication failed\r\n");
    } else if (verb == "MAIL") {
      s.from = line.substr(line.find(':') + 1);
      // The sender is recorded even when MAIL is refused for lack of authentication.
      c.write(s.authed ? "250 ok\r\n" : "530 5.7.0 authentication required\r\n");
    } else if (verb == "RCPT") {
      s.to = line.substr(line.find(':') + 1);
      c.write("250 ok\r\n");
    } else if (verb == "DATA") {
      c.write("354 go ahead\r\n");
      std::string d;
      while (c.read(line) && line != ".") d += (line.starts_with("..") ? line.substr(1) : line) + "\r\n";
      s.data = d;
      c.write("250 queued\r\n");
    } else if (verb == "QUIT") {
      c.write("221 bye\r\n");
      break;
    } else {
      c.write("502 unknown command\r\n");
    }
  }
  done();
}

}  // namespace fakes
