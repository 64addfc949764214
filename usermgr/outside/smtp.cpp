/*
 * Sends one e-mail over SMTP. SendEmail builds an HTML message and an envelope from an account and
 * passes them to SendMail. SendMail splits host:port, dials through Conn and reads the greeting.
 * It then sends EHLO and, if the reply offers STARTTLS, upgrades the link and sends EHLO again.
 * Next come PLAIN authentication, MAIL FROM, RCPT TO, DATA and QUIT. Conn owns the socket, the
 * OpenSSL context and session, and a read buffer that carries bytes across replies; once StartTLS
 * succeeds, every read and write goes through ssl_.
 */
#include "usermgr/outside/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "base/b64.h"
#include "base/format.h"
#include "guardo/guardo.h"
#include "usermgr/outside/delivery.h"

namespace usermgr::outside {
namespace {

// Prefixes every error of this file, so fail("reply too long") reads "smtp: reply too long".
base::Error fail(const std::string& text) { return base::NewError("smtp: " + text); }

// Takes the oldest queued OpenSSL error and clears the whole queue, so a later failure cannot
// report a stale entry; an empty queue yields "connection closed".
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// buf has 16 bytes, enough for an IPv6 address; StartTLS uses the result to choose IP matching
// over a server name.
bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

using Clock = std::chrono::steady_clock;

// Bounds of one reply; a real server's longest, its EHLO list, holds a few dozen lines.
constexpr size_t kMaxReplyLines = 100;
constexpr size_t kMaxReplyBytes = 64 * 1024;

// One SMTP connection, plain or TLS after STARTTLS, on a non-blocking socket: every wait is
// bounded by a deadline (the connect, the handshake, each write, each whole reply), so a
// server that goes silent or trickles its bytes cannot hold the exchange. Every call returns
// an error or none.
class Conn {
 public:
  // The time-out is not one budget for the whole exchange: each public call starts its own
  // deadline from it.
  explicit Conn(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // Released in reverse order of creation: the session before its context, and both before the
  // descriptor they use.
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);  // best effort: a non-blocking close notify may not all go out
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // One deadline for the resolution and every address tried.
  base::Error Dial(const std::string& host, const std::string& port) {
    const auto deadline = Clock::now() + timeout_;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return fail("dial " + host + ":" + port + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Non-blocking from the start, so connect returns EINPROGRESS and the wait below can keep
      // the deadline; a family that cannot get a socket is skipped.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // A time-out ends the dial instead of moving to the next address, because all addresses
        // share the one deadline.
        if (base::Error err = wait(fd, POLLOUT, deadline, "dial")) {
          ::close(fd);
          return err;
        }
        // Writability only says the attempt finished; SO_ERROR says whether it succeeded, and its
        // value goes into errno so the branch below records it.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        if (soerr) errno = soerr;
      }
      if (rc != 0) {
        // last holds the error of the latest failed address; it stays "no address" if no socket
        // could be created at all.
        last = std::strerror(errno);
        ::close(fd);
        continue;
      }
      fd_ = fd;
      return nullptr;
    }
    return fail("dial " + host + ":" + port + ": " + last);
  }

  // The TLS handshake; the peer's certificate must chain to a trusted authority and name host.
  base::Error StartTLS(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail("tls: " + opensslError());
    // With SSL_VERIFY_PEER and no callback, a chain that does not verify makes SSL_connect fail.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A non-empty trust file replaces the system's default locations instead of adding to them.
    std::string trust = detail::TrustFile();
    int ok = trust.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                           : SSL_CTX_load_verify_locations(ctx_, trust.c_str(), nullptr);
    if (ok != 1) return fail("tls: cannot load the trusted authorities: " + opensslError());
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail("tls: " + opensslError());
    SSL_set_fd(ssl_, fd_);
    // SNI carries names only, so an IP literal is checked against the certificate's IP entries and
    // sends no SNI; a name is both sent and checked.
    if (isIP(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    const auto deadline = Clock::now() + timeout_;
    // On a non-blocking socket, SSL_connect returns early with want-read or want-write until it is
    // done; each such return waits and retries within one deadline.
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      if (base::Error err = waitSSL(rc, deadline, "tls handshake")) {
        // A time-out or poll error passes through unchanged; only kNotRetryable is reworded, and a
        // failed certificate check is preferred over the queued error.
        if (err != kNotRetryable) return err;
        long v = SSL_get_verify_result(ssl_);
        std::string why = v != X509_V_OK ? std::string("failed to verify certificate: ") + X509_verify_cert_error_string(v)
                                         : opensslError();
        return fail("tls: " + why);
      }
    }
    // Set only after a complete handshake; SendMail reads it before sending credentials.
    tls_ = true;
    return nullptr;
  }
  bool tls() const { return tls_; }

  base::Error Write(const std::string& data) {
    const auto deadline = Clock::now() + timeout_;
    size_t off = 0;
    while (off < data.size()) {
      if (ssl_) {
        // A retried SSL_write must repeat the same arguments.
        int m = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
        if (m > 0) {
          off += static_cast<size_t>(m);
          continue;
        }
        // A want-read or want-write result waits and loops, so the same remaining bytes are
        // offered again.
        if (base::Error err = waitSSL(m, deadline, "write")) {
          return err == kNotRetryable ? fail("write: " + opensslError()) : err;
        }
        continue;
      }
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; EINTR simply
      // loops.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (base::Error err = wait(fd_, POLLOUT, deadline, "write")) return err;
      } else if (errno != EINTR) {
        return fail(std::string("write: ") + std::strerror(errno));
      }
    }
    return nullptr;
  }

  // One reply, whole within the time-out: its code and its lines' texts joined by "\n".
  base::Error ReadReply(int& code, std::string& text) {
    const auto deadline = Clock::now() + timeout_;
    text.clear();
    for (size_t lines = 1;; ++lines) {
      std::string line;
      if (auto err = readLine(line, deadline)) return err;
      // Each line needs three digits, then nothing, a space or a hyphen: "250-SIZE" continues a
      // reply, "250 OK" or a bare "250" ends it.
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return fail("short response: " + line);
      // Each line overwrites code, so the returned code is the one on the final line.
      code = std::stoi(line.substr(0, 3));
      if (!text.empty()) text += '\n';
      // Drops the four-character prefix, so "250 OK" adds "OK" and a bare "250" adds an empty
      // line.
      text += line.size() > 4 ? line.substr(4) : "";
      if (line.size() <= 3 || line[3] == ' ') return nullptr;
      // Checked only after a continuation line; a reply whose 100th line still continues is
      // refused.
      if (lines >= kMaxReplyLines || text.size() > kMaxReplyBytes) return fail("reply too long");
    }
  }

  // Sends a command and wants a reply with the code expect (or expect2).
  base::Error Cmd(const std::string& line, int expect, std::string* reply = nullptr, int expect2 = 0) {
    // The line itself must hold no CR or LF, or the server would read two commands; SendMail
    // checks the addresses for this.
    if (auto err = Write(line + "\r\n")) return err;
    return Expect(expect, reply, expect2);
  }
  // Reads without sending, as for the greeting and the reply after the data block.
  base::Error Expect(int expect, std::string* reply = nullptr, int expect2 = 0) {
    int code = 0;
    std::string text;
    if (auto err = ReadReply(code, text)) return err;
    if (code != expect && code != expect2) return fail(std::to_string(code) + " " + text);
    if (reply) *reply = text;
    return nullptr;
  }

 private:
  // Marks a TLS failure that waiting cannot cure; the caller words it.
  static inline const base::Error kNotRetryable = base::NewError("not retryable");

  // Waits until fd is ready for events, at the latest until the deadline.
  static base::Error wait(int fd, short events, Clock::time_point deadline, const char* what) {
    for (;;) {
      // Rounded up, so 0.4 ms left becomes 1 ms and is still waited instead of reported as a
      // time-out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(std::string(what) + ": i/o timeout");
      pollfd p{fd, events, 0};
      // Capped at 2^30 ms to fit poll's int argument. POLLERR or POLLHUP also return here, and the
      // next I/O call reports the error.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (rc > 0) return nullptr;
      // A poll time-out (rc 0) or EINTR loops, and the check above then decides whether time
      // remains.
      if (rc < 0 && errno != EINTR) return fail(std::string(what) + ": " + std::strerror(errno));
    }
  }
  // After a TLS call returned rc: waits for what it wants, or kNotRetryable.
  base::Error waitSSL(int rc, Clock::time_point deadline, const char* what) {
    // Any result other than want-read or want-write, such as a closure or a protocol error, is
    // kNotRetryable.
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return wait(fd_, POLLIN, deadline, what);
      case SSL_ERROR_WANT_WRITE: return wait(fd_, POLLOUT, deadline, what);
      default: return kNotRetryable;
    }
  }

  // Reads only when buf_ holds no newline; bytes after the returned line stay in buf_ for the next
  // call.
  base::Error readLine(std::string& line, Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        // "250 OK\r\n" yields "250 OK"; a bare LF also ends a line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.erase(0, nl + 1);
        return nullptr;
      }
      // Checked before each read, so the buffer can grow up to about 4 KiB past the limit before
      // it is refused.
      if (buf_.size() > kMaxReplyBytes) return fail("response line too long");
      char b[4096];
      if (ssl_) {
        int m = SSL_read(ssl_, b, sizeof b);
        if (m > 0) {
          buf_.append(b, static_cast<size_t>(m));
          continue;
        }
        // A clean TLS close from the peer, distinct from an error.
        if (SSL_get_error(ssl_, m) == SSL_ERROR_ZERO_RETURN) return fail("read: connection closed");
        if (base::Error err = waitSSL(m, deadline, "read")) {
          return err == kNotRetryable ? fail("read: " + opensslError()) : err;
        }
        continue;
      }
      // The plain path mirrors Write: zero bytes means the peer closed, and EAGAIN waits for
      // POLLIN.
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n > 0) {
        buf_.append(b, static_cast<size_t>(n));
      } else if (n == 0) {
        return fail("read: connection closed");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (base::Error err = wait(fd_, POLLIN, deadline, "read")) return err;
      } else if (errno != EINTR) {
        return fail(std::string("read: ") + std::strerror(errno));
      }
    }
  }

  std::chrono::milliseconds timeout_;
  // Stays -1 until Dial connects; the destructor closes it only when set.
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  // Bytes received but not yet returned as lines; kept across replies.
  std::string buf_;
};

// The EHLO keywords in upper case with their parameters.
std::map<std::string, std::string> extensions(const std::string& ehlo_reply) {
  std::map<std::string, std::string> ext;
  size_t start = 0;
  bool first = true;
  // The <= bound also reads the text after the last newline; start finishes at size+1.
  while (start <= ehlo_reply.size()) {
    size_t end = ehlo_reply.find('\n', start);
    if (end == std::string::npos) end = ehlo_reply.size();
    std::string line = ehlo_reply.substr(start, end - start);
    start = end + 1;
    if (first) {  // the greeting line names the server
      first = false;
      continue;
    }
    auto sp = line.find(' ');
    // "AUTH PLAIN LOGIN" gives AUTH with "PLAIN LOGIN", and a bare "STARTTLS" gives an empty
    // value; a repeated keyword keeps its last parameters.
    std::string key = line.substr(0, sp);
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return ext;
}

// CRLF line ends and dot-stuffing, ending with the lone dot.
std::string dataBlock(const std::string& msg) {
  std::string out;
  bool line_start = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    // ".x" at a line start becomes "..x", so no line of the body can be taken for the final lone
    // dot.
    if (line_start && c == '.') out += '.';
    if (c == '\n') {
      // A CR already copied before the LF is not doubled: "a\nb" and "a\r\nb" both give
      // "a\r\nb\r\n.\r\n".
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      line_start = true;
      continue;
    }
    out += c;
    line_start = false;
  }
  // A last line without a break gets CRLF, so the lone dot starts a line of its own.
  if (!line_start) out += "\r\n";
  return out + ".\r\n";
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// An all-whitespace string gives ""; inner whitespace is kept.
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

base::Error SendMail(const MailEnvelope& env, const std::string& msg) {
  // Refused before connecting, since both addresses go verbatim into command lines.
  if (hasLineBreak(env.from) || hasLineBreak(env.to)) return fail("A line must not contain CR or LF");
  // rfind splits "[::1]:25" at its last colon into "[::1]" and "25", and the brackets are stripped
  // next.
  auto colon = env.server.rfind(':');
  if (colon == std::string::npos) return fail("address " + env.server + ": missing port");
  std::string host = env.server.substr(0, colon), port = env.server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The name PLAIN is bound to: what precedes the first colon.
  std::string auth_host = env.server.substr(0, env.server.find(':'));

  Conn c(env.timeout);
  if (auto err = c.Dial(host, port)) return err;
  if (auto err = c.Expect(220)) return err;
  std::string ehlo;
  if (auto err = c.Cmd("EHLO localhost", 250, &ehlo)) return err;
  auto ext = extensions(ehlo);
  // Without STARTTLS in the list, the session stays plain, and only a local server gets the
  // credentials.
  if (ext.count("STARTTLS")) {
    if (auto err = c.Cmd("STARTTLS", 220)) return err;
    if (auto err = c.StartTLS(host)) return err;  // nothing more goes to a server we can't verify
    // The capability list read before TLS is discarded and read again over the encrypted link.
    if (auto err = c.Cmd("EHLO localhost", 250, &ehlo)) return err;
    ext = extensions(ehlo);
  }
  if (!ext.count("AUTH")) return fail("server doesn't support AUTH");
  // For "localhost:25", auth_host is "localhost" and PLAIN may go unencrypted; any other server
  // needs tls().
  bool local = auth_host == "localhost" || auth_host == "127.0.0.1" || auth_host == "::1";
  if (!c.tls() && !local) return fail("unencrypted connection");
  // PLAIN is an empty authorization identity, NUL, user, NUL, password, sent base64-encoded.
  std::string plain = std::string(1, '\0') + env.user + std::string(1, '\0') + env.pass;
  if (auto err = c.Cmd("AUTH PLAIN " + base::b64::StdEncode(plain), 235)) return err;
  if (auto err = c.Cmd("MAIL FROM:<" + env.from + ">", 250)) return err;
  // 251, a recipient the server will forward to, counts as accepted as well.
  if (auto err = c.Cmd("RCPT TO:<" + env.to + ">", 250, nullptr, 251)) return err;
  if (auto err = c.Cmd("DATA", 354)) return err;
  // After the 354 go-ahead, the body goes out with no command of its own; the 250 after the lone
  // dot means the message was accepted.
  if (auto err = c.Write(dataBlock(msg))) return err;
  if (auto err = c.Expect(250)) return err;
  c.Cmd("QUIT", 221);  // the message is accepted; a failing goodbye changes nothing
  return nullptr;
}

std::string BuildMessage(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body) {
  // trimSpace removes only leading and trailing whitespace from the subject.
  return "To: " + to + "\r\nFrom: " + from + "\r\nSubject: " + trimSpace(subject) +
         "\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n\r\n" + body;
}

void SendEmail(const EmailServer& server, const std::string& to, const std::string& subject, const std::string& body) {
  // The account's user serves as both the login and the sender address.
  MailEnvelope env{server.server, server.user, server.pass, server.user, to, detail::DeliveryTimeout()};
  // Errors are raised through guardo instead of returned.
  if (auto err = SendMail(env, BuildMessage(server.user, to, subject, body))) guardo::Raise(err);
}

}  // namespace usermgr::outside
