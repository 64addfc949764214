#include "base/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/http/mime.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/status.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes a handler may write before the response is committed; a response that ends within them
// gets a Content-Length, a longer one goes out chunked.
constexpr size_t kBufferBeforeChunking = 4096;
// Unread request body the server discards to keep a connection alive.
constexpr int64_t kMaxDiscard = 256 << 10;

const Error& TimeoutError() {
  static const Error e = NewError("i/o timeout");
  return e;
}
const Error& BodyTooLarge() {
  static const Error e = NewError("http: request body too large");
  return e;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

// Writes every byte of the buffers before the deadline.
Error SendAll(int fd, std::vector<iovec> iov, Clock::time_point deadline) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFd(fd, POLLOUT, deadline)) return TimeoutError();
        continue;
      }
      return NewError(std::string("write: ") + std::strerror(errno));
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return nullptr;
}

// A blocking stream over the connection's socket with a deadline, for Beast's sync reads.
struct SyncSocket {
  int fd;
  Clock::time_point deadline;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (;;) {
      auto it = asio::buffer_sequence_begin(buffers);
      asio::mutable_buffer b = *it;
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFd(fd, POLLIN, deadline)) {
          ec = beast::error::timeout;
          return 0;
        }
        continue;
      }
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool HasToken(std::string_view v, std::string_view token) {
  size_t i = 0;
  while (i <= v.size()) {
    size_t comma = v.find(',', i);
    std::string_view t = TrimBlanks(v.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (t.size() == token.size() &&
        std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return false;
}

// The threads that run the I/O context. A request is served on the thread whose header read
// completed, so a handler may block it; whenever fewer than kSpare threads are free, one more
// starts (up to the bound), and a thread that found nothing to do for the idle time retires.
class IoThreads {
 public:
  static constexpr int kSpare = 2;

  IoThreads(asio::io_context& ioc, int min, int max, std::chrono::milliseconds idle)
      : ioc_(ioc), guard_(asio::make_work_guard(ioc)), min_(std::max(1, min)), max_(std::max(min_ + kSpare, max)),
        idle_(idle) {}

  void Start() {
    for (int i = 0; i < min_; ++i) Spawn();
  }

  void BeginBusy() {
    int b = ++busy_;
    if (threads_.load() - b < kSpare && threads_.load() < max_) Spawn();
  }
  void EndBusy() {
    if (--busy_ == 0) {
      std::lock_guard lock(mu_);
      done_.notify_all();
    }
  }

  // Waits until no handler runs any more.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_.load() == 0; });
  }

  // After the context was stopped: waits for every thread to end.
  void Join() {
    guard_.reset();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return threads_.load() == 0; });
  }

  size_t Size() const { return static_cast<size_t>(threads_.load()); }

 private:
  void Spawn() {
    std::lock_guard lock(mu_);
    if (threads_.load() >= max_) return;
    ++threads_;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      size_t n = 0;
      try {
        n = ioc_.run_for(idle_);
      } catch (const std::exception& e) {
        // A failure outside any handler ends that connection's work only.
        std::cerr << "http: serve: " << e.what() << "\n";
        continue;
      }
      if (ioc_.stopped()) break;
      if (n == 0) {
        std::lock_guard lock(mu_);
        if (threads_.load() - busy_.load() > min_) break;
      }
    }
    std::lock_guard lock(mu_);
    --threads_;
    done_.notify_all();
  }

  asio::io_context& ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  const int min_, max_;
  const std::chrono::milliseconds idle_;
  std::atomic<int> threads_{0}, busy_{0};
  std::mutex mu_;
  std::condition_variable done_;
};

class Conn;

}  // namespace

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  // Connections deregister while the I/O context is destroyed: these outlive it.
  std::mutex conns_mu;
  std::unordered_set<Conn*> conns;
  asio::io_context ioc;
  std::unique_ptr<IoThreads> threads;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool running = false;
  uint16_t port = 0;

  void Accept();
};

namespace {

// One client connection. Its header reads run on the I/O threads; each request is then served
// on a worker, which reads the body and writes the response with blocking calls.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      remote_ = addr.is_v6() && !addr.to_v6().is_v4_mapped() ? "[" + addr.to_string() + "]" : addr.to_string();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) remote_ = addr.to_v6().to_v4().to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);
    fd_ = stream_.socket().native_handle();
    std::lock_guard lock(srv_->conns_mu);
    srv_->conns.insert(this);
  }
  ~Conn() {
    std::lock_guard lock(srv_->conns_mu);
    srv_->conns.erase(this);
  }

  int fd() const { return fd_; }

  void ReadHeader() {
    if (srv_->stopping) return;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    auto idle = srv_->opts.idle_timeout.count() > 0 ? srv_->opts.idle_timeout : srv_->opts.read_timeout;
    stream_.expires_after(idle);
    ParseHeader();
  }

 private:
  // Parses what is buffered (a pipelined request may be there already) and reads more until the
  // header is complete.
  void ParseHeader() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      try {
        buffer_.consume(parser_->put(buffer_.data(), ec));
      } catch (const std::length_error&) {
        // One field longer than the header store takes, under the header limit.
        return OnHeader(beast::http::error::header_limit);
      } catch (const std::exception&) {
        return OnHeader(beast::http::error::bad_value);
      }
      if (ec != beast::http::error::need_more) return OnHeader(ec);
    }
    size_t room = std::clamp<size_t>(buffer_.capacity() - buffer_.size(), 4096, 65536);
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ParseHeader();
    });
  }

  void OnHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec) {
      if (ec == beast::http::error::header_limit) return Reject("431 Request Header Fields Too Large");
      if (ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category())
        return Reject("400 Bad Request");
      return Close();
    }
    srv_->threads->BeginBusy();
    Serve();
    srv_->threads->EndBusy();
  }

  // Answers a request that cannot be read and closes the connection.
  void Reject(const std::string& status, const std::string& why = "") {
    auto msg = std::make_shared<std::string>("HTTP/1.1 " + status +
                                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                                             status + (why.empty() ? "" : ": " + why));
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->LingerAndClose();
    });
  }

  // Closing with unread request bytes would reset the connection and could destroy the answer
  // before the client reads it: end the sending side and drop what arrives for a moment first.
  void LingerAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->LingerAndClose();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void Serve();

  friend class ConnBody;
  friend class ConnWriter;

  Server::Impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::buffer_body>> parser_;
  std::string remote_;
  int fd_ = -1;
};

// The request body, read from the connection by the worker.
class ConnBody : public Reader {
 public:
  ConnBody(Conn& c, Clock::time_point deadline, uint64_t limit, bool expect_continue, int major, int minor)
      : c_(c), sock_{c.fd(), deadline}, limit_(limit), expect_continue_(expect_continue), major_(major),
        minor_(minor) {}

  ReadResult Read(std::span<char> out) override {
    if (err_) return {0, err_};
    if (c_.parser_->is_done()) return {0, ErrEOF()};
    if (out.empty()) return {0, nullptr};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      std::string line = "HTTP/" + std::to_string(major_) + "." + std::to_string(minor_) + " 100 Continue\r\n\r\n";
      if (Error e = SendAll(c_.fd(), {{line.data(), line.size()}}, sock_.deadline)) return {0, err_ = e};
    }
    size_t n = 0;
    while (n == 0 && !c_.parser_->is_done()) {
      auto& body = c_.parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      beast::error_code ec;
      beast::http::read_some(sock_, c_.buffer_, *c_.parser_, ec);
      n = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        if (ec == beast::error::timeout) err_ = TimeoutError();
        else if (ec == asio::error::eof || ec == beast::http::error::partial_message) err_ = NewError("unexpected EOF");
        else err_ = NewError(ec.message());
        break;
      }
    }
    read_ += n;
    if (read_ > limit_) {
      broken_ = true;
      size_t over = static_cast<size_t>(read_ - limit_);
      err_ = BodyTooLarge();
      return {n > over ? n - over : 0, err_};
    }
    if (err_) return {n, err_};
    if (c_.parser_->is_done()) return {n, n == 0 ? ErrEOF() : nullptr};
    return {n, nullptr};
  }

  bool Done() const { return c_.parser_->is_done(); }
  bool Broken() const { return broken_; }
  bool SentContinue() const { return sent_continue_; }
  bool expect_continue() const { return expect_continue_; }
  uint64_t read() const { return read_; }

  // Reads and drops what is left of the body, up to max bytes; false when more is left.
  bool Discard(int64_t max) {
    if (expect_continue_ && !sent_continue_) return false;  // the client may not send it at all
    char sink[16384];
    int64_t dropped = 0;
    while (!Done() && !err_) {
      if (dropped > max) return false;
      ReadResult r = Read(sink);
      dropped += static_cast<int64_t>(r.n);
      if (r.err && !IsEOF(r.err)) return false;
    }
    return Done() && !broken_;
  }

 private:
  Conn& c_;
  SyncSocket sock_;
  uint64_t limit_;
  uint64_t read_ = 0;
  bool expect_continue_;
  bool sent_continue_ = false;
  int major_, minor_;
  bool broken_ = false;
  Error err_;
};

// The response writer of one request.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Request& r, ConnBody* body, Clock::time_point deadline)
      : c_(c), r_(r), body_(body), deadline_(deadline), head_(r.method == "HEAD") {
    close_after_ = r.close;
  }

  ::base::http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) {
      std::cerr << "http: superfluous response.WriteHeader call\n";
      return;
    }
    if (code < 100 || code > 999) {
      std::cerr << "http: invalid WriteHeader code " << code << "\n";
      code = 500;
    }
    wrote_header_ = true;
    status_ = code;
    sent_ = header_;
    if (const auto& cl = sent_.Values("Content-Length"); !cl.empty()) {
      try {
        declared_ = std::stoll(cl.front());
      } catch (...) {
        sent_.Del("Content-Length");
      }
    }
  }

  Error Write(std::string_view data) override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (data.empty()) return nullptr;
    if (!BodyAllowed(status_)) return NewError("http: request method or response status code does not allow body");
    written_ += static_cast<int64_t>(data.size());
    if (declared_ >= 0 && written_ > declared_) {
      written_ -= static_cast<int64_t>(data.size());
      return NewError("http: wrote more than the declared Content-Length");
    }
    if (!committed_) {
      if (buf_.size() + data.size() <= kBufferBeforeChunking) {
        buf_.append(data);
        return nullptr;
      }
      Commit(false, data);
      return err_;
    }
    return Send(data);
  }

  Error Flush() override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) Commit(false, {});
    return err_;
  }

  // After the handler returned: completes the response.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) {
      Commit(true, {});
    } else if (chunked_ && !err_) {
      static constexpr char kLast[] = "0\r\n\r\n";
      err_ = SendAll(c_.fd(), {{const_cast<char*>(kLast), 5}}, deadline_);
    }
    if (declared_ >= 0 && written_ < declared_ && !head_) close_after_ = true;
  }

  bool KeepAlive() const { return !close_after_ && !err_; }
  void CloseAfter() { close_after_ = true; }
  bool failed() const { return err_ != nullptr; }

 private:
  Error Send(std::string_view data) {
    if (head_ || !BodyAllowed(status_)) return nullptr;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      err_ = SendAll(c_.fd(),
                     {{size, static_cast<size_t>(n)},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>("\r\n"), 2}},
                     deadline_);
    } else {
      err_ = SendAll(c_.fd(), {{const_cast<char*>(data.data()), data.size()}}, deadline_);
    }
    return err_;
  }

  // Sends the status line and the header, then what was buffered and more (extra).
  void Commit(bool final, std::string_view extra) {
    committed_ = true;
    ::base::http::Header& h = sent_;
    bool body_ok = BodyAllowed(status_);
    std::string_view sniff = buf_.empty() ? extra : std::string_view(buf_);
    if (!h.fields().count("Content-Type") && h.Get("Content-Encoding").empty() && body_ok && !sniff.empty()) {
      h.fields()["Content-Type"] = {DetectContentType(sniff)};
    }
    if (!h.fields().count("Date")) h.fields()["Date"] = {HttpDate()};
    bool has_te = h.fields().count("Transfer-Encoding") > 0;
    if (has_te) h.Del("Content-Length");
    bool has_cl = h.fields().count("Content-Length") > 0;
    if (final && !has_cl && !has_te && body_ok && (!head_ || !buf_.empty())) {
      h.fields()["Content-Length"] = {std::to_string(buf_.size())};
      has_cl = true;
    }
    if (!final && !has_cl && body_ok && !head_) {
      if (r_.ProtoAtLeast(1, 1) && !has_te) {
        chunked_ = true;
        h.fields()["Transfer-Encoding"] = {"chunked"};
      } else if (!has_te || !r_.ProtoAtLeast(1, 1)) {
        close_after_ = true;  // the end of the body is the end of the connection
      }
    }
    if (has_te && !chunked_) {
      if (HasToken(h.Get("Transfer-Encoding"), "chunked")) chunked_ = true;
      else close_after_ = true;
    }
    // A body the handler left unread may be too large to drop: close instead.
    if (body_ && !body_->Done()) {
      int64_t cl = r_.content_length;
      if (cl < 0 || cl - static_cast<int64_t>(body_->read()) > kMaxDiscard || body_->Broken() ||
          (body_->expect_continue() && !body_->SentContinue()))
        close_after_ = true;
    }
    if (HasToken(h.Get("Connection"), "close")) close_after_ = true;
    if (close_after_) {
      h.Del("Connection");
      if (r_.ProtoAtLeast(1, 1)) h.fields()["Connection"] = {"close"};
    } else if (!r_.ProtoAtLeast(1, 1)) {
      h.fields()["Connection"] = {"keep-alive"};
    }

    std::string head;
    head.reserve(256);
    head += r_.ProtoAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    head.push_back(' ');
    std::string_view reason = base::StatusText(status_);
    if (reason.empty()) head += "status code " + std::to_string(status_);
    else head += reason;
    head += "\r\n";
    for (const auto& [k, vs] : h) {
      for (const auto& v : vs) {
        head += k;
        head += ": ";
        for (char ch : v) head.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
        head += "\r\n";
      }
    }
    head += "\r\n";
    std::vector<iovec> iov{{head.data(), head.size()}};
    std::string frame, frame2;
    bool send_body = !head_ && body_ok;
    if (send_body) {
      if (chunked_) {
        size_t total = buf_.size() + extra.size();
        if (total > 0) {
          char size[24];
          int n = std::snprintf(size, sizeof size, "%zx\r\n", total);
          frame.assign(size, static_cast<size_t>(n));
          iov.push_back({frame.data(), frame.size()});
          if (!buf_.empty()) iov.push_back({buf_.data(), buf_.size()});
          if (!extra.empty()) iov.push_back({const_cast<char*>(extra.data()), extra.size()});
          iov.push_back({const_cast<char*>("\r\n"), 2});
        }
      } else {
        if (!buf_.empty()) iov.push_back({buf_.data(), buf_.size()});
        if (!extra.empty()) iov.push_back({const_cast<char*>(extra.data()), extra.size()});
      }
    }
    if (final && chunked_) iov.push_back({const_cast<char*>("0\r\n\r\n"), 5});
    err_ = SendAll(c_.fd(), std::move(iov), deadline_);
    buf_.clear();
    buf_.shrink_to_fit();
  }

  Conn& c_;
  Request& r_;
  ConnBody* body_;
  Clock::time_point deadline_;
  bool head_;
  ::base::http::Header header_;
  ::base::http::Header sent_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  Error err_;
};

void Conn::Serve() {
  auto& msg = parser_->get();
  auto started = Clock::now();
  Request r;
  r.method = std::string(msg.method_string());
  r.request_uri = std::string(msg.target());
  unsigned version = msg.version();
  r.proto_major = static_cast<int>(version / 10);
  r.proto_minor = static_cast<int>(version % 10);
  r.proto = "HTTP/" + std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor);
  for (const auto& f : msg) {
    r.header.fields()[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  }
  r.remote_addr = remote_;
  r.host = r.header.Get("Host");
  r.header.Del("Host");
  r.close = !msg.keep_alive();

  auto reject = [&](const char* text) { Reject("400 Bad Request", text); };
  size_t hosts = msg.count(beast::http::field::host);
  if (r.ProtoAtLeast(1, 1) && hosts == 0) return reject("missing required Host header");
  if (hosts > 1) return reject("too many Host headers");
  if (ParseRequestURI(r.request_uri, r.url)) return reject("malformed request URI");
  if (r.host.empty()) r.host = r.url.host;

  bool chunked = parser_->chunked();
  // A coding other than chunked last leaves the body's end unknown; guessing it lets a request
  // hide inside another's body.
  if (!chunked && msg.count(beast::http::field::transfer_encoding)) return reject("unsupported transfer encoding");
  auto cl = parser_->content_length();
  if (!chunked && cl && *cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return reject("invalid Content-Length");
  r.content_length = chunked ? -1 : static_cast<int64_t>(cl ? *cl : 0);
  bool expect_continue = r.ProtoAtLeast(1, 1) && HasToken(r.header.Get("Expect"), "100-continue");
  r.header.Del("Expect");

  auto body = std::make_shared<ConnBody>(*this, started + srv_->opts.read_timeout, srv_->opts.max_body_bytes,
                                         expect_continue && (chunked || r.content_length > 0), r.proto_major,
                                         r.proto_minor);
  if (!parser_->is_done()) r.SetBody(body);
  ConnWriter w(*this, r, parser_->is_done() ? nullptr : body.get(), started + srv_->opts.write_timeout);

  bool panicked = false;
  if (!chunked && r.content_length > 0 && static_cast<uint64_t>(r.content_length) > srv_->opts.max_body_bytes) {
    w.CloseAfter();  // the body is not read
    HttpError(w, "413 Request Entity Too Large", 413);
  } else {
    try {
      srv_->handler->ServeHTTP(w, r);
    } catch (const std::exception& e) {
      std::cerr << "http: panic serving " << remote_ << ": " << e.what() << "\n";
      panicked = true;
    } catch (...) {
      std::cerr << "http: panic serving " << remote_ << ": unknown exception\n";
      panicked = true;
    }
  }
  if (panicked) return Close();
  w.Finish();
  bool keep = w.KeepAlive() && !srv_->stopping;
  if (keep && !parser_->is_done()) keep = body->Discard(kMaxDiscard);
  r.SetBody(nullptr);
  if (!keep) return Close();
  // Wait for the next request without holding the thread.
  ReadHeader();
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      t->async_wait([this, t](beast::error_code) { Accept(); });
      return;
    }
    std::make_shared<Conn>(this, std::move(sock))->ReadHeader();
    Accept();
  });
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  if (!handler) handler = std::shared_ptr<Handler>(&DefaultServeMux(), [](Handler*) {});
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  int n = opts.io_threads > 0 ? opts.io_threads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  impl_->threads = std::make_unique<IoThreads>(impl_->ioc, n, opts.max_workers, opts.worker_idle);
}

Server::~Server() { Shutdown(); }

Error Server::Listen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return NewError("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::endpoint ep;
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    return NewError("listen tcp " + addr + ": invalid port");
  }
  if (p > 65535) return NewError("listen tcp " + addr + ": invalid port");
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(impl_->ioc);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty()) return NewError("listen tcp " + addr + ": " + ec.message());
      ep = r.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<uint16_t>(p));
    }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6: all IPv4 addresses
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(p));
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return NewError("listen tcp " + addr + ": " + ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return NewError("listen tcp " + addr + ": bind: " + ec.message());
  }
  impl_->port = acc.local_endpoint().port();
  return nullptr;
}

uint16_t Server::Port() const { return impl_->port; }

Error Server::Start() {
  if (!impl_->acceptor.is_open()) return NewError("http: Server not listening");
  {
    std::lock_guard lock(impl_->run_mu);
    if (impl_->running) return nullptr;
    impl_->running = true;
  }
  impl_->Accept();
  impl_->threads->Start();
  return nullptr;
}

Error Server::Serve() {
  if (Error e = Start()) return e;
  std::unique_lock lock(impl_->run_mu);
  impl_->run_cv.wait(lock, [&] { return !impl_->running; });
  return NewError("http: Server closed");
}

void Server::Shutdown() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  {
    // Wakes workers blocked on their sockets; the I/O threads close the rest.
    std::lock_guard lock(impl_->conns_mu);
    for (auto* c : impl_->conns) ::shutdown(c->fd(), SHUT_RDWR);
  }
  impl_->threads->WaitIdle();
  impl_->ioc.stop();
  impl_->threads->Join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->running = false;
  }
  impl_->run_cv.notify_all();
}

size_t Server::Connections() const {
  std::lock_guard lock(impl_->conns_mu);
  return impl_->conns.size();
}

size_t Server::Workers() const { return impl_->threads->Size(); }

Error ListenAndServe(const std::string& addr, std::shared_ptr<Handler> handler, ServerOptions opts) {
  Server s(std::move(handler), opts);
  if (Error e = s.Listen(addr)) return e;
  return s.Serve();
}

}  // namespace base::http
