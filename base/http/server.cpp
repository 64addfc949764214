#include "base/http/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/http/internal/body.h"
#include "base/http/internal/head.h"
#include "base/http/mime.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/os.h"
#include "base/status.h"
#include "base/strconv.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;
using Parser = internal::HeadParser;

// Bytes a handler may write before the response is committed; a response that ends within them
// gets a Content-Length, a longer one goes out chunked.
constexpr size_t kBufferBeforeChunking = 4096;
// Response bytes queued for a client that reads slowly: a handler that writes more waits for it.
constexpr size_t kQueuedResponse = 1 << 20;
// The read buffer of a connection waiting for its next request; a larger one is given back then.
constexpr size_t kIdleBuffer = 1024;
constexpr size_t kKeptBuffer = 16 << 10;
// Bytes of a next request the loop takes in while it watches a handler's connection for its end;
// a client that pipelines more is evidently still there.
constexpr size_t kWatchedBytes = 16 << 10;
// A chunk-size line (with its extensions) longer than this ends the request.
constexpr size_t kMaxChunkLine = 4096;
// What the loop reads of a body at once.
constexpr size_t kBodyRead = 64 << 10;
// A newcomer's head up to this size and a body declared up to kSmallBody are always read and
// served: when the budget has no room for them, the largest holders give way.
constexpr size_t kSmallHead = 8 << 10;
constexpr uint64_t kSmallBody = 64 << 10;
// What a parsed head holds beyond twice its bytes (the parser's fields and the request's copy), per
// line: measured, with tiny fields the worst.
constexpr int64_t kLineCost = 240;
// A connection that moved this many bytes between two sweeps makes steady progress: it is shed last.
constexpr uint64_t kSteadyBytes = 16 << 10;
// Bodies of this size and more live in memory of their own, which goes back to the system as soon
// as it is freed: the allocator's threshold for that is fixed here instead of rising after a load.
constexpr int kOwnMapping = 128 << 10;
// While connections wait for the budget, the loop looks this often whether it has room again; a
// handler's read of a small body looks as often, this many times.
constexpr auto kBudgetRetry = std::chrono::milliseconds(20);
constexpr int kSmallReadTries = 50;
// Holders are looked for at most this often: a newcomer that finds no room soon after waits for
// the room those shed already give back.
constexpr auto kShedEvery = std::chrono::milliseconds(5);
// What a shed connection still holds counts as on its way for this long; one whose handler holds
// on to it past that (its context unwatched) is passed over, and others give way instead.
constexpr auto kShedLetGo = std::chrono::milliseconds(100);
// Server threads run handlers that may recurse, but most of a thread is never touched.
constexpr size_t kThreadStack = 1 << 20;
// How often the monitor looks for loops whose every thread is stuck in a handler, and how soon
// it looks again after it added a thread.
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
constexpr auto kMonitorRamp = std::chrono::microseconds(250);
// A handler that computes rather than blocks gets a helper once it has used this much processor
// time (a password hash); one waiting for a processor on a busy machine gets none, since another
// thread would only wait beside it.
constexpr int64_t kComputingHandlerNanos = 20'000'000;
// A refused request's connection drops what the client still sends for this long.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

const Error& TimeoutError() {
  static const Error e = NewError("i/o timeout");
  return e;
}
const Error& BodyTooLarge() { return ErrBodyTooLarge(); }
const Error& AnswerBudget() {
  static const Error e = NewError("http: response exceeds the server's memory budget");
  return e;
}

int64_t Nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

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

// Bytes the next allocations of this thread for one tab were charged for already: a buffer's
// growth is charged before its allocator takes it (admission is one step), and counted once.
thread_local int64_t prepaid = 0;
thread_local internal::Budget* prepaid_tab = nullptr;
// Charges for an allocation that n bytes more may make while it lives: what the allocations take
// of it is counted by the allocator against what was charged, and what they did not take is given
// back at its end, an exception's included. One made inside another leaves the outer's charge to
// the outer.
class Prepay {
 public:
  Prepay(internal::Budget& tab, internal::Budget::Use use, int64_t n)
      : tab_(tab), outer_(prepaid), outer_tab_(prepaid_tab), ok_(n == 0 || tab.Charge(use, n)) {
    prepaid = ok_ ? n : 0;
    prepaid_tab = &tab;
  }
  ~Prepay() {
    if (prepaid > 0) tab_.Sub(prepaid);
    prepaid = outer_;
    prepaid_tab = outer_tab_;
  }
  Prepay(const Prepay&) = delete;
  Prepay& operator=(const Prepay&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  internal::Budget& tab_;
  const int64_t outer_;
  internal::Budget* const outer_tab_;
  const bool ok_;
};

// A connection's tab: what it still counts once every holder on it has ended goes back to the
// server's budget with it.
struct Tab : internal::Budget {
  explicit Tab(internal::Budget& server) : Budget(server) {}
  ~Tab() {
    const int64_t left = Held();
    assert(left == 0);
    if (left != 0) Sub(left);
  }
};

// An allocator that counts the bytes it holds in the budget of its holder. What it allocates was
// admitted by a charge first (see Prepay).
template <class T>
struct Counted {
  using value_type = T;
  internal::Budget* tally;
  explicit Counted(internal::Budget* t) : tally(t) {}
  template <class U>
  Counted(const Counted<U>& o) : tally(o.tally) {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    const int64_t bytes = static_cast<int64_t>(n * sizeof(T));
    const int64_t paid = prepaid_tab == tally ? std::min(prepaid, bytes) : 0;
    prepaid -= paid;
    if (bytes > paid) tally->Add(bytes - paid);
    return p;
  }
  void deallocate(T* p, size_t n) {
    std::allocator<T>().deallocate(p, n);
    tally->Sub(static_cast<int64_t>(n * sizeof(T)));
  }
  template <class U>
  bool operator==(const Counted<U>& o) const {
    return tally == o.tally;
  }
};
using Queue = std::basic_string<char, std::char_traits<char>, Counted<char>>;
using InBuffer = beast::basic_flat_buffer<Counted<char>>;

// Writes every byte of the buffers before the deadline. With rest, what the socket does not take
// at once is appended there instead of waited for, if admit(bytes) lets it (and charges them).
// Bytes sent are counted in moved, if given.
bool AdmitAll(size_t) { return true; }
template <class Admit = bool (*)(size_t)>
Error SendAll(int fd, std::span<iovec> iov, Clock::time_point deadline, Queue* rest = nullptr,
              Admit admit = AdmitAll, std::atomic<uint64_t>* moved = nullptr) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        size_t left = 0;
        for (size_t i = first; i < iov.size(); ++i) left += iov[i].iov_len;
        if (rest && !admit(left)) rest = nullptr;
        if (rest) {
          rest->reserve(rest->size() + left + 16);  // and room for the end of a chunked body
          for (; first < iov.size(); ++first) rest->append(static_cast<const char*>(iov[first].iov_base), iov[first].iov_len);
          return nullptr;
        }
        if (!WaitFd(fd, POLLOUT, deadline)) return TimeoutError();
        continue;
      }
      return NewError(std::string("write: ") + std::strerror(errno));
    }
    if (moved) moved->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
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

iovec Iov(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }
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

// Where the trailers begin when the unparsed input of a chunked body holds the whole last-chunk
// line (what the parser waits for then is the end of the trailers); npos otherwise.
size_t TrailersAt(std::string_view in) {
  const size_t crlf = in.starts_with("\r\n") ? 2 : 0;  // the end of the chunk before
  in.remove_prefix(crlf);
  size_t zeros = in.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return std::string_view::npos;
  size_t eol = in.substr(0, kMaxChunkLine + 2).find("\r\n");
  if (eol == std::string_view::npos || !(in[zeros] == ';' || in[zeros] == '\r' || in[zeros] == ' ' || in[zeros] == '\t'))
    return std::string_view::npos;
  return crlf + eol + 2;
}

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

// The calling thread's id and processor-time clock, for the monitor's look at it.
struct ThreadIds {
  int tid = static_cast<int>(::gettid());
  clockid_t clock = [] {
    clockid_t c{};
    return pthread_getcpuclockid(pthread_self(), &c) == 0 ? c : clockid_t{-1};
  }();
};
const ThreadIds& This() {
  static thread_local const ThreadIds ids;
  return ids;
}

// Processor time the thread used, or -1.
int64_t ThreadRunNanos(clockid_t clock) {
  timespec ts{};
  if (clock == -1 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// 'R' while the thread runs or waits for a processor; else the state it sleeps in ('?': unknown).
char ThreadState(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return '?';
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  return p && p[1] == ' ' ? p[2] : '?';
}

// Starts a detached thread with a small stack; false when the system has no thread to give.
bool StartThread(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* fn = new std::function<void()>(std::move(f));
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        // sendfile has no MSG_NOSIGNAL: a client gone must give EPIPE, not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        (*fn)();
        return nullptr;
      },
      fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete fn;
  return rc == 0;
}

class Conn;

// One event loop: its own I/O context, listening socket and connections. Its first thread runs
// requests inline; only while every thread of the loop is stuck in a handler does the monitor
// give it one more, and a thread beyond the first retires once the loop has another free one
// and has not been short of threads for the idle time.
struct Loop {
  Server::Impl* srv = nullptr;
  // The connection list, walked by the deadline sweep and by Shutdown. Conn members marked
  // "under mu" belong to it.
  std::mutex mu;
  Conn* conns = nullptr;
  size_t count = 0;

  std::atomic<int> threads{0};        // threads running this loop
  std::atomic<int> busy{0};           // of them, inside a handler now
  std::atomic<uint64_t> begun{0};     // handlers begun so far
  std::atomic<int64_t> short_at{0};   // when the monitor last found every thread busy
  std::atomic<int> last_tid{0};       // the thread that began the latest handler
  std::atomic<clockid_t> last_clock{-1};
  // The monitor's own: begun at its last look, whether it added a thread then, since when every
  // thread has been busy, and the processor time of the thread it watches then.
  uint64_t seen = 0;
  bool ramping = false;
  Clock::time_point short_since;
  int watched = 0;
  int64_t watched_ran = 0;

  bool retrying = false;  // the budget timer is set for the paused connections (under mu)

  asio::io_context ioc;  // destroyed first: pending handlers own connections that unlink above
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  Acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::steady_timer sweep{ioc};
  asio::steady_timer budget{ioc};
  tcp::endpoint peer;  // of the connection being accepted
  // Connections that wait for room in the server's budget before they read on (under mu); gone
  // before the I/O context their sockets belong to.
  std::vector<std::shared_ptr<Conn>> paused;

  void Accept();
  void Sweep();
  // Lets the paused connections try again (each pauses again while there is no room).
  void RetryPaused();
  // Runs the loop on this thread; true when the thread retired.
  bool Run(bool spare);
};

}  // namespace

struct Server::Impl {
  explicit Impl(const ServerOptions& o)
      : opts(o),
        budget(o.max_held_bytes, o.max_held_bytes / 8),
        spool(o.spool_dir.empty() ? TempDir() : o.spool_dir, o.max_spool_bytes, o.max_upload_spool_bytes, o.log),
        body_files(std::make_shared<internal::SpoolFiles>(spool, internal::Spool::kBodies)),
        upload_files(std::make_shared<internal::SpoolFiles>(spool, internal::Spool::kUploads)) {}
  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  internal::Budget budget;  // what every loop holds for clients
  internal::Spool spool;    // bodies the budget has no room for
  // The files of requests' forms there, those of handlers that read their body from a file of
  // its own (uploads) apart.
  std::shared_ptr<FormFiles> body_files, upload_files;
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds sweep_every{0};
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<bool> stopping{false};  // no new connections, no further request on one
  std::atomic<bool> closing{false};   // every connection is being closed: the loops end
  std::atomic<int> workers{0};  // threads of every loop
  std::mutex mu;                // with cv: threads ending, the monitor's sleep, running
  std::condition_variable cv;
  int alive = 0;                // threads started and not yet ended (under mu)
  bool running = false;
  uint16_t port = 0;

  bool Spawn(Loop& l, bool spare);
  void Monitor();
  int64_t Held() const { return budget.Held(); }
  // A newcomer's small request needs need bytes the budget has no room for: the connections that
  // hold the most (other than except) give way until what they free covers it. Those making steady
  // progress go last; what connections shed a moment before still hold counts as on its way.
  void Shed(int64_t need, const void* except);
  std::atomic<int64_t> shed_at{0};  // when holders were last looked for
  // Gives freed memory back to the system once the held bytes have fallen well below their peak.
  void Trim();
  int64_t peak = 0;  // since the last trim (the first loop's sweep only)
  // Closes the listeners (once); connections go on.
  void StopAccepting();
  // Cuts every connection and cancels the contexts of the requests being served.
  void CutAll();
  bool Go(std::function<void()> f);
};

namespace {

// One client connection, served on its loop: the header is read asynchronously, the request is
// served inline on the loop's thread with blocking body reads and writes, and the tail of the
// response, an unread body to drop and the wait for the next request go back to the loop.
class Conn : public std::enable_shared_from_this<Conn>, public Context::Watcher {
 public:
  Conn(Loop& l, Socket sock, const tcp::endpoint& peer)
      : loop_(l), srv_(l.srv), sock_(std::move(sock)), fd_(sock_.native_handle()), tab_(l.srv->budget),
        buffer_(Counted<char>(&tab_)), out_(Counted<char>(&tab_)), body_(tab_, l.srv->spool) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (int n = srv_->opts.send_buffer; n > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    auto addr = peer.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
    remote_ = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    remote_ += ":" + std::to_string(peer.port());
    std::lock_guard lock(loop_.mu);
    next_ = loop_.conns;
    if (next_) next_->prev_ = this;
    loop_.conns = this;
    ++loop_.count;
  }
  ~Conn();
  // Unlinks from the loop's list (in the destructor, once the exchange is gone).
  void Unlink() {
    tab_.Sub(static_cast<int64_t>(held_head_));
    std::lock_guard lock(loop_.mu);
    if (prev_) prev_->next_ = next_;
    else loop_.conns = next_;
    if (next_) next_->prev_ = prev_;
    --loop_.count;
  }

  int fd() const { return fd_; }

  // Serves what is buffered and waits for more; returns once an asynchronous wait is pending.
  void Next() {
    for (int turn = 0; turn < 16; ++turn) {
      // While the server drains, a head in progress still becomes a request; nothing more.
      if (srv_->stopping && buffer_.size() == 0) return Close();
      if (!parser_) {
        parser_.emplace();
        internal::PrepareHeadParser(*parser_);
        head_read_ = head_scan_ = head_charged_ = 0;
        Expire(Clock::now() + srv_->idle);
      }
      if (buffer_.size() > 0) {
        if (!ChargeHead()) return;
        beast::error_code ec;
        size_t used = internal::PutHead(*parser_, buffer_.data(), head_read_, srv_->opts.max_header_bytes, ec);
        buffer_.consume(used);
        head_read_ += used;
        head_charged_ -= std::min(used, head_charged_);
        head_scan_ -= std::min(used, head_scan_);
        if (!ec) {
          Expire({});
          if (Serve() != Step::kNext) return;
          continue;
        }
        if (ec != beast::http::error::need_more) {
          if (ec == beast::http::error::header_limit) return Refuse("431 Request Header Fields Too Large");
          return Refuse("400 Bad Request");
        }
      }
      return ReadMore();
    }
    // A client pipelining without end gets its turn again after the loop's other work.
    asio::post(loop_.ioc, [self = shared_from_this()] { self->Next(); });
  }

  // Sweep and Shutdown (under the loop's mu): ends the connection's wait if due. A body read on
  // the loop only stops being read: its handler still answers. A file the client still takes
  // bytes of is not due.
  void Poke(int64_t now) {
    if (closed_) return;
    int64_t d = deadline_.load(std::memory_order_relaxed);
    if (now != 0 && d != 0 && d <= now && FileTaken()) {
      deadline_.store(now + std::chrono::nanoseconds(srv_->opts.write_timeout).count(), std::memory_order_relaxed);
      return;
    }
    if (now == 0 || (d != 0 && d <= now)) {
      ::shutdown(fd_, now != 0 && reading_body_.load(std::memory_order_relaxed) ? SHUT_RD : SHUT_RDWR);
      // Nothing reads a connection that waits for the budget: it learns of its end itself.
      if (paused_) asio::post(loop_.ioc, [self = shared_from_this()] { self->Resume(); });
    }
  }
  // The retry timer and Poke: a paused connection goes on where it paused, or pauses again.
  void Resume() {
    bool was;
    {
      std::lock_guard lock(loop_.mu);
      was = std::exchange(paused_, false);
    }
    if (!was) return;
    if (shed_.load(std::memory_order_relaxed) || srv_->closing) return Close();
    // Nothing reads it: a client that has gone is seen here (one whose request is whole waits
    // for its answer, even half-closed: a small body all in, in the buffer and the socket).
    if (paused_at_ != Paused::kHead && !(paused_at_ == Paused::kBody && small_body_ && SmallBodyIn())) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP))) return Close();
    }
    switch (paused_at_) {
      case Paused::kRead: return ReadMore();
      case Paused::kHead: return Next();
      case Paused::kBody: return BodyArrived({});
    }
  }
  bool SmallBodyIn() const {
    int queued = 0;
    return buffer_.size() >= read_ahead_ ||
           (::ioctl(fd_, FIONREAD, &queued) == 0 && buffer_.size() + static_cast<size_t>(queued) >= read_ahead_);
  }
  // Shedding (under the loop's mu): the connection gives way to a newcomer that needs room. Every
  // wait it has ends (a handler's reads and writes fail); the context of its request is returned
  // to be cancelled outside the lists' locks.
  std::shared_ptr<Context> Shed(int64_t now) {
    shed_.store(true, std::memory_order_relaxed);
    shed_when_ = now;
    if (closed_) return nullptr;
    ::shutdown(fd_, SHUT_RDWR);
    if (paused_) asio::post(loop_.ioc, [self = shared_from_this()] { self->Resume(); });
    return CurrentContext();
  }
  // For shedding, under the loop's mu: the bytes it holds, whether it gives way already, and
  // whether it moved bytes steadily since the sweep before (the sweep keeps that up to date).
  int64_t Holds() const { return tab_.Held(); }
  bool IsShed() const { return shed_.load(std::memory_order_relaxed); }
  int64_t ShedWhen() const { return shed_when_; }
  bool Steady() const { return steady_; }
  // The sweep (under the loop's mu): whether it moved bytes steadily since the sweep before.
  void Sample() {
    const uint64_t moved = moved_.load(std::memory_order_relaxed);
    steady_ = moved - moved_seen_ >= kSteadyBytes;
    moved_seen_ = moved;
  }
  // Drain (under the loop's mu): ends the connection when it waits for a next request.
  void PokeIdle() {
    if (closed_) return;
    if (idle_.load(std::memory_order_relaxed)) ::shutdown(fd_, SHUT_RDWR);
    if (paused_) asio::post(loop_.ioc, [self = shared_from_this()] { self->Resume(); });
  }
  Conn* next() const { return next_; }
  // The context of the request being served, if any.
  std::shared_ptr<Context> CurrentContext() {
    std::lock_guard lock(watch_mu_);
    return ctx_;
  }

 private:
  enum class Step { kNext, kWaiting, kClosed };

  // The time by which the pending wait must end (none while a handler runs: it keeps its own).
  void Expire(Clock::time_point t) {
    deadline_.store(t == Clock::time_point{} ? 0 : Nanos(t), std::memory_order_relaxed);
  }

  // Gives back the room of a large read once the parser has taken all of it; a connection keeps
  // at most kKeptBuffer.
  void GiveBackRoom() {
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  }

  // What the buffer's allocator takes to grow it by room bytes; 0 when it has the room.
  size_t Growth(size_t room) const {
    return buffer_.size() + room <= buffer_.capacity() ? 0 : std::max(2 * buffer_.size(), buffer_.size() + room);
  }
  // Grows the read buffer to take room more bytes if the budget admits what its allocator will
  // take, charged before it does: admission is one step. False, and nothing grown, when it does not.
  bool Grow(size_t room, internal::Budget::Use use) {
    Prepay paid(tab_, use, static_cast<int64_t>(Growth(room)));
    if (!paid) return false;
    buffer_.reserve(buffer_.size() + room);
    return true;
  }

  void ReadMore() {
    GiveBackRoom();
    size_t room = std::clamp<size_t>(buffer_.capacity() - buffer_.size(), kIdleBuffer, 65536);
    // A head in progress stays in the buffer until it is whole, so an empty buffer means that
    // nothing of a next request has come yet.
    idle_.store(buffer_.size() == 0, std::memory_order_relaxed);
    const size_t want = Growth(room);
    const bool small = want <= kSmallHead;
    if (!Grow(room, small ? internal::Budget::kSmall : internal::Budget::kBody)) {
      if (srv_->closing || Due() || shed_ || (srv_->stopping && buffer_.size() == 0)) return Close();
      // A small head makes room; a large one waits for it.
      if (small) srv_->Shed(static_cast<int64_t>(want), this);
      return Pause(Paused::kRead);
    }
    sock_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->idle_.store(false, std::memory_order_relaxed);
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->Moved(n);
      self->Next();
    });
  }
  void Moved(size_t n) { moved_.fetch_add(n, std::memory_order_relaxed); }

  // Charges the lines of the head in buffer_ what holding them parsed costs before the parser makes
  // their fields (their bytes twice, in the parser and in the request, and each line's structures).
  // The parser takes a head line by line as it comes: each whole line is charged once, up to the
  // head's end. True when the charge went through, or nothing is to charge. A small head that
  // finds no room sheds the largest holders and waits for it; a large one is refused.
  bool ChargeHead() {
    const char* p = static_cast<const char*>(buffer_.data().data());
    const size_t n = buffer_.size();
    if (head_charged_ >= n) return true;
    // The head ends at its first empty line; the parser has taken the line before it, or not.
    size_t end;
    if (head_read_ > 0 && head_charged_ == 0 && n >= 2 && p[0] == '\r' && p[1] == '\n') {
      end = 2;
    } else {
      const size_t from = std::max(head_scan_, head_charged_ + 3) - 3;
      const void* eom = from < n ? ::memmem(p + from, n - from, "\r\n\r\n", 4) : nullptr;
      head_scan_ = n;
      if (eom) {
        end = static_cast<size_t>(static_cast<const char*>(eom) - p) + 4;
      } else {
        const void* nl = ::memrchr(p + head_charged_, '\n', n - head_charged_);
        if (!nl) return true;
        end = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
      }
    }
    if (head_read_ + end > srv_->opts.max_header_bytes) return true;  // refused by the parser as too large
    const int64_t cost = 2 * static_cast<int64_t>(end - head_charged_) +
                         kLineCost * std::count(p + head_charged_, p + end, '\n');
    const bool small = head_read_ + end <= kSmallHead;
    if (tab_.Charge(small ? internal::Budget::kSmall : internal::Budget::kBody, cost)) {
      held_head_ += static_cast<size_t>(cost);
      head_charged_ = end;
      return true;
    }
    if (srv_->closing || shed_ || Due()) {
      Close();
      return false;
    }
    if (small) {
      srv_->Shed(cost, this);
      Pause(Paused::kHead);
      return false;
    }
    Refuse("503 Service Unavailable", "http: no room for the request head", {}, RetryAfter());
    return false;
  }
  static std::string RetryAfter() { return "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n"; }

  // The deadline of the pending wait has passed.
  bool Due() const {
    int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= Nanos(Clock::now());
  }
  // Waits, holding no thread and reading nothing, until the budget has room; then goes on at.
  enum class Paused { kRead, kHead, kBody };
  void Pause(Paused at) {
    std::lock_guard lock(loop_.mu);
    if (closed_) return;
    paused_ = true;
    paused_at_ = at;
    loop_.paused.push_back(shared_from_this());
    if (loop_.retrying) return;
    loop_.retrying = true;
    loop_.budget.expires_after(kBudgetRetry);
    loop_.budget.async_wait([&l = loop_](beast::error_code ec) {
      if (!ec) l.RetryPaused();
    });
  }

  // Answers a request that cannot be served and closes the connection: the text is the status
  // and why, unless given, and header holds any fields of its own. A HEAD request's answer has no
  // body, whatever its status.
  void Refuse(const std::string& status, const std::string& why = "", std::string_view text = {},
              const std::string& header = "") {
    note_ = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" + header + "Connection: close\r\n\r\n";
    if (!HeadMethod()) note_ += text.empty() ? status + (why.empty() ? "" : ": " + why) : std::string(text);
    Expire(Clock::now() + std::chrono::seconds(5));
    asio::async_write(sock_, asio::buffer(note_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->note_.clear();
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Whether the request is a HEAD. The parser knows the method once it has taken the first line;
  // until then (a head that stops inside it waits whole in the buffer) its first bytes tell.
  bool HeadMethod() const {
    if (!parser_) return false;
    if (head_read_ > 0) return parser_->get().method() == beast::http::verb::head;
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()).starts_with("HEAD ");
  }

  // Closing with unread request bytes resets the connection, which can destroy the answer before
  // the client read it: end the sending side and drop what still arrives for a moment first.
  // What it drops goes through a buffer of the thread's: a lingering connection holds nothing.
  void Linger() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    lingered_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
    Expire(Clock::now() + kLinger);
    DropUntilEnd();
  }
  void DropUntilEnd() {
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      static thread_local char sink[16384];
      for (;;) {
        if (ec || self->lingered_ > kLingerBytes) return self->Close();
        ssize_t n = ::recv(self->fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
          self->lingered_ += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->DropUntilEnd();
        return self->Close();
      }
    });
  }

  void Close() {
    {
      std::lock_guard lock(loop_.mu);
      if (closed_) return;
      closed_ = true;
    }
    CallerGone();
    beast::error_code ec;
    sock_.close(ec);
  }

  // The request being served from its head on: its context is cancelled once its caller has gone.
  // A request without a body has its body in from the start.
  void BeginRequest(const std::shared_ptr<Context>& ctx, bool body_in) {
    {
      std::lock_guard lock(watch_mu_);
      ctx_ = ctx;
      body_in_ = body_in;
    }
    ctx->SetWatcher(std::weak_ptr<Context::Watcher>(shared_from_this()));
  }
  // After the handler: its context ends with it.
  void EndRequest() {
    std::shared_ptr<Context> ctx;
    {
      std::lock_guard lock(watch_mu_);
      watching_ = wanted_ = body_in_ = false;
      ctx = std::move(ctx_);
    }
    if (ctx) ctx->Cancel();
  }
  // The connection ended or broke while the request was being served.
  void CallerGone() {
    std::shared_ptr<Context> ctx;
    {
      std::lock_guard lock(watch_mu_);
      ctx = ctx_;
    }
    if (ctx) ctx->Cancel();
  }

  // While the handler runs with its whole body read, nothing reads the socket: once the handler
  // has asked about its context, the loop watches it for the end of the connection. A watch costs
  // a wait on the socket per request, so handlers that never ask get none.
  void BodyIn() {
    std::lock_guard lock(watch_mu_);
    if (!ctx_) return;
    body_in_ = true;
    if (wanted_) StartWatch();
  }
  void Watch() override {
    std::lock_guard lock(watch_mu_);
    if (!ctx_) return;
    wanted_ = true;
    if (body_in_) StartWatch();
  }
  // Under watch_mu_.
  void StartWatch() {
    if (watching_) return;
    watching_ = true;
    if (!watch_armed_) ArmWatch();
  }
  // Under watch_mu_. One wait at most: a wait left from an earlier request serves the next one.
  void ArmWatch() {
    watch_armed_ = true;
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->Watched(ec); });
  }
  void Watched(beast::error_code ec) {
    std::shared_ptr<Context> gone;
    {
      std::lock_guard lock(watch_mu_);
      watch_armed_ = false;
      // A close cancels by itself; a handler that has returned leaves the socket to the loop.
      if (ec || !watching_) return;
      // Bytes of a next request wait in the buffer for it; the end or a reset of the connection
      // means the caller has gone.
      for (;;) {
        const size_t want = std::min<size_t>(kWatchedBytes - buffer_.size(), 4096);
        // A client that pipelines more, or more than the budget takes, is evidently still there.
        if (buffer_.size() >= kWatchedBytes || !Grow(want, internal::Budget::kBody)) return;
        auto room = buffer_.prepare(want);
        ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
          buffer_.commit(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ArmWatch();
        watching_ = false;
        gone = ctx_;
        break;
      }
    }
    if (gone) gone->Cancel();
  }

  // True while response bytes wait for the client (under out_mu_).
  bool Queued() const { return out_at_ < out_.size() || file_.left > 0; }

  // Bytes the socket holds that the client has not taken yet.
  int64_t Unsent() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }
  // Whether the client took bytes of a file region since the loop last looked (on a writable
  // wake-up or here). A slow reader's window opens a little at a time, and the socket may never
  // have room enough to wake the loop before the write time-out.
  bool FileTaken() {
    int64_t seen = file_.unsent.load(std::memory_order_relaxed);
    if (seen < 0) return false;
    const int64_t now = Unsent();
    // A wake-up that looked meanwhile knows better.
    return now >= 0 && now < seen && file_.unsent.compare_exchange_strong(seen, now, std::memory_order_relaxed);
  }

  // Sends what the socket did not take at once, then the file region (under out_mu_): on until
  // it would block. True when file bytes went out.
  bool SendQueued() {
    while (out_at_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + out_at_, out_.size() - out_at_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        out_at_ += static_cast<size_t>(n);
        Moved(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) out_err_ = NewError(std::string("write: ") + std::strerror(errno));
      break;
    }
    if (out_at_ == out_.size() || out_err_) {
      if (out_.capacity() > kKeptBuffer) Queue(out_.get_allocator()).swap(out_);
      else out_.clear();
      out_at_ = 0;
    } else if (out_at_ >= (kQueuedResponse >> 1)) {
      out_.erase(0, out_at_);
      out_at_ = 0;
    }
    bool moved = false;
    while (!out_err_ && out_at_ == out_.size() && file_.left > 0) {
      ssize_t n = ::sendfile(fd_, file_.fd, &file_.offset, static_cast<size_t>(std::min<int64_t>(file_.left, 1 << 30)));
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) n = CopyFile();  // a file sendfile cannot read
      if (n > 0) {
        file_.left -= n;
        moved = true;
        Moved(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) out_err_ = NewError("unexpected EOF");  // the file is shorter than it was
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) out_err_ = NewError(std::string("write: ") + std::strerror(errno));
      break;
    }
    if (file_.left == 0 || out_err_) file_.Reset();
    return moved;
  }
  // One piece of the file region through a buffer the loop's thread shares; what the socket does
  // not take is read again next time.
  ssize_t CopyFile() {
    static thread_local char piece[16384];
    ssize_t n = ::pread(file_.fd, piece, static_cast<size_t>(std::min<int64_t>(file_.left, sizeof piece)), file_.offset);
    if (n <= 0) return n;
    n = ::send(fd_, piece, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) file_.offset += n;
    return n;
  }
  // Admits n more queued bytes (under out_mu_): the growth the queue's allocator will make for them
  // (a string's: the double of what it had, or what it needs), if the budget has room; the admission
  // ends with paid, once they are in.
  bool MayQueue(size_t n, std::optional<Prepay>& paid) {
    const size_t need = out_.size() + n + 16;  // and the end of a chunked body
    if (need <= out_.capacity()) return true;
    paid.emplace(tab_, internal::Budget::kBody, static_cast<int64_t>(std::max(need, 2 * out_.capacity()) + 1));
    if (*paid) return true;
    paid.reset();
    return false;
  }
  // The loop sends the queue as the client reads it (out_mu_ held by the caller at the start).
  void StartPump() {
    pumping_ = true;
    asio::post(loop_.ioc, [self = shared_from_this()] { self->Pump(); });
  }
  void Pump() {
    sock_.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      std::unique_lock lock(self->out_mu_);
      if (ec && !self->out_err_) self->out_err_ = NewError(ec.message());
      // A file that keeps flowing is not cut by the write time-out (once the handler is done: till
      // then its own deadline holds).
      if (!self->out_err_ && self->SendQueued() && self->then_)
        self->Expire(Clock::now() + self->srv_->opts.write_timeout);
      if (self->out_err_) self->file_.Reset();
      if (self->file_.left > 0) self->file_.unsent.store(self->Unsent(), std::memory_order_relaxed);
      if (!self->out_err_ && self->Queued()) {
        lock.unlock();
        return self->Pump();
      }
      self->pumping_ = false;
      auto then = std::move(self->then_);
      bool failed = self->out_err_ != nullptr;
      lock.unlock();
      if (!then) {
        // The handler still runs: it learns of a failure at its next write.
        if (failed) self->CallerGone();
        return;
      }
      if (failed) return self->Close();
      then();
    });
  }

  // Once what the socket did not take is sent, goes on with the connection.
  Step Continue(bool keep, bool drain) {
    {
      std::lock_guard lock(out_mu_);
      if (!out_err_ && pumping_) {
        Expire(write_deadline_);
        then_ = [this, keep, drain] {
          if (Continue(keep, drain) == Step::kNext) Next();
        };
        return Step::kWaiting;
      }
      if (out_err_) keep = drain = false;
    }
    if (!keep) {
      // Unread bytes may follow: an unread body, a pipelined request.
      if (!parser_->is_done() || buffer_.size() > 0) Linger();
      else Close();
      return Step::kClosed;
    }
    if (drain) {
      dropped_ = 0;
      Expire(read_deadline_);
      return Drain();
    }
    ResetParser();
    return Step::kNext;
  }

  // Drops the rest of a small body the handler left unread, without holding the thread.
  Step Drain() {
    static thread_local char sink[16384];
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) {
        // What the buffer has, or room the budget admits; without it the connection ends.
        const size_t room = std::max<size_t>(buffer_.capacity(), kIdleBuffer);
        if (!Grow(room, internal::Budget::kBody)) {
          Close();
          return Step::kClosed;
        }
        sock_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec || self->shed_) return self->Close();
          self->buffer_.commit(n);
          if (self->Drain() == Step::kNext) self->Next();
        });
        return Step::kWaiting;
      }
      auto& body = parser_->get().body();
      body.data = sink;
      body.size = sizeof sink;
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      dropped_ += static_cast<int64_t>(sizeof sink - body.size);
      body.data = nullptr;
      body.size = 0;
      if (ec == beast::http::error::need_buffer || ec == beast::http::error::need_more) ec = {};
      if (ec || dropped_ > kMaxDiscard) {
        Close();
        return Step::kClosed;
      }
    }
    Expire({});
    ResetParser();
    return Step::kNext;
  }
  // Drops what has come of a chunked body its handler left unread, what the socket holds now
  // included, waiting for nothing: true once the body ended within kMaxDiscard.
  bool DropArrived() {
    static thread_local char sink[16384];
    int64_t dropped = 0;
    for (;;) {
      while (!parser_->is_done() && buffer_.size() > 0) {
        bool progress = false;
        beast::error_code ec;
        dropped += static_cast<int64_t>(PutBuffered(sink, sizeof sink, progress, ec));
        if (ec || dropped > kMaxDiscard) return false;
        if (!progress) break;
      }
      if (parser_->is_done()) return true;
      size_t room = sizeof sink;
      if (!Grow(room, internal::Budget::kBody)) return false;
      const ssize_t n = ::recv(fd_, buffer_.prepare(room).data(), room, MSG_DONTWAIT);
      if (n <= 0) return false;
      buffer_.commit(static_cast<size_t>(n));
      Moved(static_cast<size_t>(n));
    }
  }
  void ResetParser() {
    parser_.reset();
    tab_.Sub(static_cast<int64_t>(held_head_));
    held_head_ = 0;
    trailers_held_ = false;
  }

  struct Exchange;
  Step Serve();
  // Serves the request once its body is read as far as it is before the handler runs; with serve
  // false, only completes the answer given already.
  Step Run(Exchange& x, bool serve);
  // Runs a stage of the handler, which may block: the monitor counts the thread as busy. False
  // when it threw.
  template <class F>
  bool Call(F f) {
    loop_.begun.fetch_add(1, std::memory_order_relaxed);
    loop_.busy.fetch_add(1, std::memory_order_relaxed);
    loop_.last_tid.store(This().tid, std::memory_order_relaxed);
    loop_.last_clock.store(This().clock, std::memory_order_relaxed);
    bool ok = true;
    try {
      f();
    } catch (const AbortHandler&) {
      ok = false;  // a cut the handler asked for: nothing to report
    } catch (const std::exception& e) {
      std::cerr << "http: panic serving " << remote_ << ": " << e.what() << "\n";
      ok = false;
    } catch (...) {
      std::cerr << "http: panic serving " << remote_ << ": unknown exception\n";
      ok = false;
    }
    loop_.busy.fetch_sub(1, std::memory_order_relaxed);
    return ok;
  }

  // Feeds in to the parser, the body's bytes going to out (room bytes at most), takes what the
  // parser used off in and returns how many bytes it wrote to out; progress says whether the
  // parser took anything. What the parser cannot take yet stays in the caller's buffer within a
  // bound (a chunk-size line kMaxChunkLine, trailers the header limit); past it ec is set and over_
  // says why. The parser resumes its search for a line's end where it stopped, so a long wait costs
  // no rescans.
  size_t PutBody(std::string_view& in, char* out, size_t room, bool& progress, beast::error_code& ec) {
    auto& b = parser_->get().body();
    b.data = out;
    b.size = room;
    size_t used = 0;
    fed_ = in;
    try {
      used = parser_->put(asio::buffer(in.data(), in.size()), ec);
    } catch (const std::exception&) {  // a trailer the fields do not take
      ec = beast::http::error::bad_value;
    }
    fed_ = {};
    in.remove_prefix(used);
    const size_t wrote = room - b.size;
    b.data = nullptr;
    b.size = 0;
    progress = used > 0 || wrote > 0;
    if (ec == beast::http::error::need_more || ec == beast::http::error::need_buffer) {
      ec = {};
      // The line waited for is longer than its bound already (ChunkHeader judges a whole one).
      const size_t bound = srv_->opts.max_header_bytes;
      if (!progress && in.size() >= std::min(kMaxChunkLine, bound)) {
        const size_t trailers = TrailersAt(in);
        if (trailers != std::string_view::npos) {
          // One byte at least is still to come.
          if (in.size() - trailers >= bound) over_ = "trailers too large";
        } else {
          size_t line = in.size() - (in.starts_with("\r\n") ? 2 : 0);
          if (in.ends_with('\r')) --line;
          if (line > kMaxChunkLine) over_ = "chunk-size line too long";
        }
        if (over_) ec = beast::http::error::bad_chunk;
      }
    }
    return wrote;
  }
  std::string_view Buffered() const { return {static_cast<const char*>(buffer_.data().data()), buffer_.size()}; }
  // PutBody of what waits in buffer_.
  size_t PutBuffered(char* out, size_t room, bool& progress, beast::error_code& ec) {
    std::string_view in = Buffered();
    const size_t wrote = PutBody(in, out, room, progress, ec);
    buffer_.consume(buffer_.size() - in.size());
    return wrote;
  }
  // The parser has a whole chunk-size line (ext, its extensions, ends before the line's CRLF) in
  // what it was fed and, for the last chunk, the trailers after it: each is bounded by its length
  // however it arrived.
  void ChunkHeader(uint64_t size, std::string_view ext, beast::error_code& ec) {
    const char* begin = fed_.data();
    const char* end = begin + fed_.size();
    const char* eol = ext.data() + ext.size();
    if (ext.data() < begin || eol > end) return;  // not fed from there: nothing to judge
    const char* line = ext.data();
    while (line > begin && HexDigit(line[-1]) >= 0) --line;  // the chunk size, zeros before it included
    if (static_cast<size_t>(eol - line) > kMaxChunkLine) over_ = "chunk-size line too long";
    if (size == 0 && !over_) {
      // From the last-chunk line's CRLF to the end of the trailers (found by the parser).
      const size_t last = std::string_view(eol, static_cast<size_t>(end - eol)).find("\r\n\r\n");
      if (last != std::string_view::npos && last + 2 > srv_->opts.max_header_bytes) over_ = "trailers too large";
      // Whole trailers stay in the parser until the request ends: they are charged as a head is
      // before the parser makes their fields.
      if (last != std::string_view::npos && last > 0 && !over_ && !trailers_held_) {
        const char* fields = eol + 2;
        const int64_t cost = 2 * static_cast<int64_t>(last + 2) + kLineCost * std::count(fields, fields + last, '\n');
        if (!tab_.Charge(internal::Budget::kBody, cost)) {
          store_err_ = NoRoom();
          ec = beast::http::error::bad_chunk;
          return;
        }
        trailers_held_ = true;
        held_head_ += static_cast<size_t>(cost);
      }
    }
    if (over_) ec = beast::http::error::bad_chunk;
  }
  struct ChunkBound {
    Conn* c;
    void operator()(uint64_t size, beast::string_view ext, beast::error_code& ec) const { c->ChunkHeader(size, ext, ec); }
  };

  // Decodes the body bytes of in into body_, up to read_ahead_, taking them off in; true once the
  // body is whole, that much of it has come, or reading or storing it failed.
  bool FillBody(std::string_view& in) {
    // Decoded here first: the body grows by what the parser wrote, not by what it was offered.
    static thread_local char decoded[kBodyRead];
    const size_t memory_most = static_cast<size_t>(std::min(srv_->opts.buffered_body_bytes, read_ahead_));
    while (!parser_->is_done() && !body_err_ && !store_err_ && body_.size() < read_ahead_ && !in.empty()) {
      size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof decoded, read_ahead_ - body_.size()));
      bool progress = false;
      beast::error_code ec;
      size_t wrote = PutBody(in, decoded, room, progress, ec);
      if (wrote > 0) store_err_ = body_.Append(decoded, wrote, memory_most);
      if (ec) body_err_ = NewError(over_ ? over_ : ec.message());
      else if (!progress) break;
    }
    return parser_->is_done() || body_.size() >= read_ahead_ || body_err_ || store_err_;
  }
  bool FillBuffered() {
    std::string_view in = Buffered();
    const bool done = FillBody(in);
    buffer_.consume(buffer_.size() - in.size());
    return done;
  }
  // A small body is given its memory whole before its bytes are taken in: when the budget has no
  // room, the largest holders give way and the body waits for it (its bytes stay in the socket).
  bool BodyRoom() {
    if (!small_body_ || body_.Reserve(static_cast<size_t>(read_ahead_), internal::Budget::kSmall)) return true;
    srv_->Shed(static_cast<int64_t>(read_ahead_), this);
    return false;
  }
  internal::Budget::Use BodyUse() const { return small_body_ ? internal::Budget::kSmall : internal::Budget::kBody; }
  // A body whose framing broke its bounds gets 400; one the spool or the budget has no room for,
  // or the spool cannot take, 503. A spool file's error names the server's folder: the client
  // learns only that it failed.
  void RefuseBody() {
    body_.Clear();
    if (over_) return Refuse("400 Bad Request", over_);
    const bool full = store_err_ == internal::ErrSpoolFull() || store_err_ == NoRoom();
    Refuse("503 Service Unavailable", full ? store_err_->Error() : "http: body spool failed", {}, RetryAfter());
  }
  static const Error& NoRoom() {
    static const Error e = NewError("http: no room for the request");
    return e;
  }

  // A body that goes to a file of its own reaches its handler even when the spool could not take
  // it: the handler's first read fails, and the handler answers in its own form.
  void PassStoreError() {
    if (!store_err_ || over_ || !body_.ForFile()) return;
    body_err_ = std::exchange(store_err_, nullptr);
    body_.Clear();
  }

  // Begins to read the body of the request in waiting_ ahead. Nothing is set aside for it (but a
  // small body's memory): what arrives is held in memory while the budget has room and goes on
  // into the spool beyond, so bodies never wait for one another.
  void StartBody();
  // Waits on the loop for more of the body of the request in waiting_.
  void WaitBody() {
    reading_body_.store(true, std::memory_order_relaxed);
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->BodyArrived(ec); });
  }
  // Reads what came of the body. Bytes the parser cannot take yet (a chunk-size line, trailers, a
  // next request) wait in buffer_, which grows only as the budget admits; the rest goes through a
  // buffer of the thread's. A body that finds no room waits for it (paused), past its deadline too
  // long for its handler, which learns of the time-out.
  void BodyArrived(beast::error_code ec) {
    if (ec || srv_->closing || shed_) return Close();
    if (!BodyRoom()) {
      if (Clock::now() >= read_deadline_) return BodyRead(TimeoutError());
      return Pause(Paused::kBody);
    }
    bool done = false;
    ssize_t n = 0;
    if (buffer_.size() > 0) {
      // What waited for room, or behind a line still incomplete.
      if (FillBuffered()) return BodyRead(nullptr);
      size_t room = kBodyRead;
      if (!Grow(room, BodyUse())) room = buffer_.capacity() - buffer_.size();
      if (room == 0) {
        if (Clock::now() >= read_deadline_) return BodyRead(TimeoutError());
        return Pause(Paused::kBody);
      }
      n = ::recv(fd_, buffer_.prepare(room).data(), room, 0);
      if (n > 0) {
        buffer_.commit(static_cast<size_t>(n));
        done = FillBuffered();
      }
    } else {
      static thread_local char in[kBodyRead];
      n = ::recv(fd_, in, sizeof in, 0);
      if (n > 0) {
        std::string_view rest(in, static_cast<size_t>(n));
        done = FillBody(rest);
        if (!rest.empty()) {
          if (Grow(rest.size(), BodyUse())) {
            auto room = buffer_.prepare(rest.size());
            std::memcpy(room.data(), rest.data(), rest.size());
            buffer_.commit(rest.size());
          } else if (!store_err_) {
            store_err_ = NoRoom();
            done = true;
          }
        }
      }
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WaitBody();
    if (n > 0) {
      Moved(static_cast<size_t>(n));
      // What the parser has taken is in the body: a large read's room goes back at once.
      GiveBackRoom();
      if (!done) return WaitBody();
      return BodyRead(nullptr);
    }
    // A deadline that passed ends the reading side only (see Poke).
    if (n == 0 && Clock::now() >= read_deadline_) return BodyRead(TimeoutError());
    CallerGone();
    // What came of the body goes now: its handler's first read fails at once instead of reading
    // through it for an answer nobody takes, so a crowd that hangs up together holds no memory,
    // spool or thread for it.
    body_.Clear();
    BodyRead(n == 0 ? NewError("unexpected EOF")
                    : NewError(beast::error_code(errno, boost::system::system_category()).message()));
  }
  // The loop has read what it reads of the body: the handler goes on, unless the body broke the
  // bounds of its framing.
  void BodyRead(Error err) {
    if (err) body_err_ = std::move(err);
    Expire({});
    std::unique_ptr<Exchange> x = std::move(waiting_);
    PassStoreError();
    if (over_ || store_err_) {
      EndRequest();
      x.reset();
      return RefuseBody();
    }
    Step step = Run(*x, true);
    x.reset();  // the request ends before the next one begins
    if (step == Step::kNext) Next();
  }

  friend class ConnBody;
  friend class ConnWriter;
  friend struct Loop;

  Loop& loop_;
  Server::Impl* srv_;
  Socket sock_;
  int fd_;
  Tab tab_;  // what the connection holds: charged to the server's budget too; ends last
  InBuffer buffer_;
  std::optional<Parser> parser_;
  std::string remote_;
  std::mutex out_mu_;     // with the members to then_: shared by the handler and the loop
  Queue out_;             // the response bytes the socket did not take yet
  size_t out_at_ = 0;     // of them, sent since
  bool pumping_ = false;  // the loop sends them
  Error out_err_;         // sending failed: the connection ends after the request
  std::function<void()> then_;  // what the loop does once they are sent
  // A part of a file that follows them, sent by the loop from the file.
  struct FileRegion {
    int fd = -1;  // the connection's own descriptor of it
    off_t offset = 0;
    int64_t left = 0;
    // The socket's unsent bytes when the loop last looked while it sends the region; -1: none.
    // Read by the sweep too.
    std::atomic<int64_t> unsent{-1};
    ~FileRegion() { Reset(); }
    void Reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
      left = 0;
      unsent.store(-1, std::memory_order_relaxed);
    }
  } file_;
  std::string note_;      // a short answer of the server's own: "100 Continue", a refusal
  std::unique_ptr<Exchange> waiting_;  // a request whose body the loop is reading
  internal::BodyStore body_;           // the body read on the loop
  uint64_t read_ahead_ = 0;            // as much of it as the loop reads
  Error body_err_;                     // why reading it on the loop ended early
  Error store_err_;                    // the spool could not take it
  const char* over_ = nullptr;         // the body broke a bound of its framing
  ChunkBound chunk_bound_{this};       // the parser's callback for a chunked body
  size_t head_read_ = 0;  // bytes of the head so far
  size_t held_head_ = 0;  // of the parsed head and trailers, counted as held until the request ends
  bool trailers_held_ = false;  // the trailers are charged (in held_head_)
  size_t head_scan_ = 0;  // of the head in buffer_, bytes searched for its end
  size_t head_charged_ = 0;  // of the head in buffer_, bytes charged (in held_head_)
  bool small_body_ = false;  // the body read ahead is a small one: its memory is taken whole
  std::string_view fed_;  // what PutBody gives the parser now
  bool paused_ = false;  // in the loop's paused list; under the loop's mu
  Paused paused_at_ = Paused::kRead;  // where it goes on; under the loop's mu
  std::atomic<bool> shed_{false};  // it gives way to a newcomer
  int64_t shed_when_ = 0;          // since when; under the loop's mu
  std::atomic<uint64_t> moved_{0};  // bytes it received and sent
  uint64_t moved_seen_ = 0;         // of them, at the sweep before; under the loop's mu
  bool steady_ = false;             // it moved kSteadyBytes since; under the loop's mu
  Clock::time_point read_deadline_, write_deadline_;
  int64_t dropped_ = 0;
  size_t lingered_ = 0;
  std::atomic<int64_t> deadline_{0};
  std::atomic<bool> idle_{false};              // waiting for a request of which nothing came
  std::atomic<bool> reading_body_{false};      // the loop reads a body for its handler
  std::mutex watch_mu_;  // with the members to watch_armed_
  std::shared_ptr<Context> ctx_;  // of the request being served
  bool wanted_ = false;           // the handler has asked about its context
  bool body_in_ = false;          // the body is read: the socket is free to watch
  bool watching_ = false;         // the loop watches the socket for its end
  bool watch_armed_ = false;      // a wait for the socket is pending
  bool closed_ = false;                        // under the loop's mu
  Conn* prev_ = nullptr;                       // under the loop's mu
  Conn* next_ = nullptr;                       // under the loop's mu
};
// The request body, read from the connection by the handler with blocking calls.
class ConnBody : public Reader {
 public:
  ConnBody(Conn& c, Clock::time_point deadline, uint64_t limit, bool small, bool expect_continue, int major,
           int minor)
      : c_(c), sock_{c.fd(), deadline}, limit_(limit), small_(small), expect_continue_(expect_continue),
        major_(major), minor_(minor) {}

  ReadResult Read(std::span<char> out) override {
    if (err_) return {0, err_};
    if (StoreLeft()) {
      if (out.empty()) return {0, nullptr};
      const bool in_file = c_.body_.InFile();
      auto [n, e] = c_.body_.ReadAt(at_, out);
      if (e) {
        broken_ = true;
        return {0, err_ = e};
      }
      // Bytes in memory were charged once as they came; the handler holds them now.
      if (!Charge(n * (in_file ? per_byte_ : per_byte_ - 1))) return {0, err_};
      at_ += n;
      if (at_ == c_.body_.size()) {
        // Read whole: its memory is freed, its charge stays with what the handler read.
        const int64_t kept = c_.body_.TakeMemory();
        if (charged_on_) charged_ += kept;
        else c_.tab_.Sub(kept);
        c_.body_.Clear();
      }
      return Account(n);
    }
    if (c_.body_err_) {
      broken_ = true;
      return {0, err_ = c_.body_err_};
    }
    if (c_.parser_->is_done()) return {0, ErrEOF()};
    if (out.empty()) return {0, nullptr};
    // Once the answer has begun, an interim line would land inside it.
    if (expect_continue_ && !sent_continue_ && !answered_) {
      sent_continue_ = true;
      std::string line = "HTTP/" + std::to_string(major_) + "." + std::to_string(minor_) + " 100 Continue\r\n\r\n";
      iovec iov[] = {Iov(line)};
      if (Error e = SendAll(c_.fd(), iov, sock_.deadline)) return {0, err_ = e};
    }
    size_t n = 0;
    beast::error_code ec;
    bool framing = false;  // the body is malformed, rather than the connection broken
    while (n == 0 && !c_.parser_->is_done()) {
      if (c_.buffer_.size() > 0) {
        bool progress = false;
        n = c_.PutBuffered(out.data(), out.size(), progress, ec);
        if (ec) {
          framing = true;
          break;
        }
        if (progress) continue;
      }
      // What the buffer has, or as much more as the budget admits.
      size_t room = 16384;
      if (!c_.Grow(room, internal::Budget::kBody)) room = c_.buffer_.capacity() - c_.buffer_.size();
      if (room == 0) {
        broken_ = true;
        return {0, err_ = ErrBodyBudget()};
      }
      size_t got = sock_.read_some(c_.buffer_.prepare(room), ec);
      if (ec) break;
      c_.buffer_.commit(got);
      c_.Moved(got);
    }
    if (n > 0 && !Charge(n * per_byte_)) return {0, err_};
    if (ec) {
      broken_ = true;
      if (framing) {
        // Trailers the budget has no room for fail as a read past it does.
        err_ = c_.over_ ? NewError(c_.over_) : c_.store_err_ ? ErrBodyBudget() : NewError(ec.message());
      } else if (ec == beast::error::timeout) {
        err_ = TimeoutError();
      } else {
        err_ = ec == asio::error::eof ? NewError("unexpected EOF") : NewError(ec.message());
        c_.CallerGone();
      }
    }
    if (c_.parser_->is_done()) c_.BodyIn();
    return Account(n);
  }

  // The loop sent "100 Continue" before it read the body ahead.
  void ContinueSent() { sent_continue_ = true; }
  // The writer has begun to send the answer.
  void Answered() { answered_ = true; }
  // What the handler reads is not charged (it reads a file of its own).
  void Uncharged() { charged_on_ = false; }
  // Each byte the handler reads is charged as this many: what it builds of them.
  void Weigh(uint32_t per_byte) { per_byte_ = std::max<size_t>(per_byte, 1); }
  // The request ends: what the handler read is no longer held for it.
  void GiveBack() {
    c_.tab_.Sub(charged_);
    charged_ = 0;
  }
  bool Done() const { return c_.parser_->is_done(); }
  // The body's framing or the connection broke: what is left of the body cannot be dropped.
  bool Broken() const { return broken_; }
  bool SentContinue() const { return sent_continue_; }
  bool expect_continue() const { return expect_continue_; }

 private:
  // Once read whole the store is cleared (size 0), and nothing fills it while the handler runs.
  bool StoreLeft() const { return at_ < c_.body_.size(); }
  // Charges n bytes the handler takes to the budget; false, with the error set, past it. The
  // framing stays whole: what is left can still be dropped to serve the next request. A small
  // body's read makes room: the largest holders give way, and the read waits a moment for them.
  bool Charge(size_t n) {
    if (!charged_on_ || n == 0) return true;
    for (int tries = 0; !c_.tab_.Charge(small_ ? internal::Budget::kSmall : internal::Budget::kBody, static_cast<int64_t>(n));
         ++tries) {
      if (!small_ || tries == kSmallReadTries || c_.shed_) {
        err_ = ErrBodyBudget();
        return false;
      }
      c_.srv_->Shed(static_cast<int64_t>(n), &c_);
      std::this_thread::sleep_for(kBudgetRetry);
    }
    charged_ += static_cast<int64_t>(n);
    return true;
  }
  // Counts n bytes handed out against the limit.
  ReadResult Account(size_t n) {
    read_ += n;
    if (read_ > limit_) {
      broken_ = true;
      size_t over = static_cast<size_t>(read_ - limit_);
      err_ = BodyTooLarge();
      return {n > over ? n - over : 0, err_};
    }
    if (err_) return {n, err_};
    if (c_.parser_->is_done() && !StoreLeft()) return {n, n == 0 ? ErrEOF() : nullptr};
    return {n, nullptr};
  }

  Conn& c_;
  SyncSocket sock_;
  uint64_t limit_;
  const bool small_;  // declared within kSmallBody
  uint64_t read_ = 0;
  uint64_t at_ = 0;           // of the body read on the loop, bytes handed out
  bool charged_on_ = true;    // what the handler reads is charged
  size_t per_byte_ = 1;       // for each byte it reads
  int64_t charged_ = 0;       // of that, what is charged now
  bool expect_continue_;
  bool sent_continue_ = false;
  bool answered_ = false;
  int major_, minor_;
  bool broken_ = false;
  Error err_;
};

// The response writer of one request.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Request& r, Clock::time_point deadline) : c_(c), r_(r), deadline_(deadline) {}
  // Once the request's head is parsed.
  void Begin(ConnBody* body) {
    body_ = body;
    head_ = r_.method == "HEAD";
    close_after_ = r_.close;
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

  // A body of a declared length that is not chunked goes out from the file by the loop, after the
  // handler returned; anything else (a small file, a type still to sniff, HEAD) is written.
  Error SendFile(int fd, int64_t offset, int64_t length) override {
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (length <= 0 || head_ || !BodyAllowed(status_) || declared_ < 0 || written_ + length > declared_ ||
        (!committed_ && (buf_.size() + static_cast<size_t>(length) <= kBufferBeforeChunking ||
                         (!sent_.fields().count("Content-Type") && sent_.Get("Content-Encoding").empty()))))
      return ResponseWriter::SendFile(fd, offset, length);
    if (!committed_) Commit(false, {});
    if (err_) return err_;
    if (chunked_) return ResponseWriter::SendFile(fd, offset, length);
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return ResponseWriter::SendFile(fd, offset, length);
    std::unique_lock lock(c_.out_mu_);
    if (c_.file_.left > 0) {  // one region at a time: this one waits behind it
      lock.unlock();
      ::close(own);
      return ResponseWriter::SendFile(fd, offset, length);
    }
    written_ += length;
    c_.file_.fd = own;
    c_.file_.offset = offset;
    c_.file_.left = length;
    if (!c_.out_err_) c_.SendQueued();
    if (c_.out_err_) {
      c_.file_.Reset();
      err_ = c_.out_err_;
      lock.unlock();
      c_.CallerGone();
      return err_;
    }
    if (c_.file_.left > 0) c_.file_.unsent.store(c_.Unsent(), std::memory_order_relaxed);
    if (c_.Queued() && !c_.pumping_) c_.StartPump();
    return nullptr;
  }

  // After the handler returned: completes the response.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!committed_) {
      Commit(true, {});
    } else if (chunked_ && !err_) {
      static constexpr char kLast[] = "0\r\n\r\n";
      iovec iov[] = {Iov(kLast)};
      Push(iov);
    }
    if (declared_ >= 0 && written_ < declared_ && !head_) close_after_ = true;
  }

  void RenewWriteDeadline() override {
    deadline_ = Clock::now() + c_.srv_->opts.write_timeout;
    c_.write_deadline_ = deadline_;  // the tail the loop sends after the handler
  }

  bool KeepAlive() const { return !close_after_ && !err_; }
  bool Answered() const { return wrote_header_; }
  void CloseAfter() { close_after_ = true; }
  bool failed() const { return err_ != nullptr; }

 private:
  Error Send(std::string_view data) {
    if (head_ || !BodyAllowed(status_)) return nullptr;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      iovec iov[] = {{size, static_cast<size_t>(n)}, Iov(data), Iov("\r\n")};
      Push(iov);
    } else {
      iovec iov[] = {Iov(data)};
      Push(iov);
    }
    return err_;
  }

  // Sends what the socket takes now and queues the rest for the loop to send as the client reads;
  // waits for the client only while the queue would grow past its bound.
  void Push(std::span<iovec> iov) {
    size_t total = 0;
    for (const auto& v : iov) total += v.iov_len;
    Deliver(iov, total);
    if (err_) c_.CallerGone();
  }
  void Deliver(std::span<iovec> iov, size_t total) {
    std::unique_lock lock(c_.out_mu_);
    for (;;) {
      if (c_.out_err_) {
        err_ = c_.out_err_;
        return;
      }
      if (!c_.Queued()) break;
      c_.SendQueued();
      if (c_.out_err_ || !c_.Queued()) continue;
      // Bytes never go behind a file region: they wait until it is out.
      std::optional<Prepay> paid;
      if (c_.file_.left == 0 && c_.out_.size() - c_.out_at_ + total <= kQueuedResponse && c_.MayQueue(total, paid)) {
        // Grown once, as admitted: piece by piece, the string's growth would pass what was charged.
        c_.out_.reserve(c_.out_.size() + total + 16);
        for (const auto& v : iov) c_.out_.append(static_cast<const char*>(v.iov_base), v.iov_len);
        return;
      }
      lock.unlock();
      if (!WaitFd(c_.fd(), POLLOUT, deadline_)) {
        err_ = TimeoutError();
        return;
      }
      lock.lock();
    }
    // Nothing is queued: a piece larger than the queue goes out while the handler waits; of a
    // smaller one, what the socket does not take is queued, or waited for while the budget has no
    // room.
    // The piece stays the handler's while it waits for the client, and the request's own with it:
    // it is held, and one the budget has no room for fails.
    if (total > kQueuedResponse) {
      lock.unlock();
      if (!c_.tab_.Charge(internal::Budget::kBody, static_cast<int64_t>(total))) {
        err_ = AnswerBudget();
        return;
      }
      err_ = SendAll(c_.fd(), iov, deadline_, nullptr, AdmitAll, &c_.moved_);
      c_.tab_.Sub(static_cast<int64_t>(total));
      return;
    }
    std::optional<Prepay> paid;
    err_ = SendAll(c_.fd(), iov, deadline_, &c_.out_, [&](size_t left) {
      if (!c_.MayQueue(left, paid)) {
        // The wait for the client must not hold the loop's pump, which may be armed still.
        lock.unlock();
        return false;
      }
      return true;
    }, &c_.moved_);
    paid.reset();
    if (!err_ && lock.owns_lock() && !c_.out_.empty() && !c_.pumping_) c_.StartPump();
  }

  // Sends the status line and the header, then what was buffered and more (extra).
  void Commit(bool final, std::string_view extra) {
    committed_ = true;
    if (body_) body_->Answered();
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
    // What is still to come of a body the handler left unread (what was read ahead is dropped with
    // its store) may be too large to drop: close instead. A chunked one tells no size: once the
    // handler is done, what has come of it is dropped, and it is kept when that ends it.
    if (body_ && !body_->Done()) {
      int64_t cl = r_.content_length;
      if (body_->Broken() || (body_->expect_continue() && !body_->SentContinue()) ||
          (cl < 0 && (!final || c_.body_err_ || !c_.DropArrived())) ||
          (cl >= 0 && c_.parser_->content_length_remaining().value_or(0) > static_cast<uint64_t>(kMaxDiscard)))
        close_after_ = true;
    }
    if (HasToken(h.Get("Connection"), "close")) close_after_ = true;
    if (c_.srv_->stopping) close_after_ = true;  // the server takes no further request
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
    iovec iov[6];
    size_t parts = 0;
    auto add = [&](std::string_view s) {
      if (!s.empty()) iov[parts++] = Iov(s);
    };
    add(head);
    char size[24];
    if (!head_ && body_ok) {
      size_t total = buf_.size() + extra.size();
      if (chunked_ && total > 0) add({size, static_cast<size_t>(std::snprintf(size, sizeof size, "%zx\r\n", total))});
      add(buf_);
      add(extra);
      if (chunked_ && total > 0) add("\r\n");
    }
    if (final && chunked_) add("0\r\n\r\n");
    Push(std::span(iov, parts));
    buf_.clear();
    buf_.shrink_to_fit();
  }

  Conn& c_;
  Request& r_;
  ConnBody* body_ = nullptr;
  Clock::time_point deadline_;
  bool head_ = false;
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

// One request from its head to its end. Its request is parsed in place (a request is costly to
// move), then Begin makes the body and the writer ready.
struct Conn::Exchange {
  explicit Exchange(Conn& c) : w(c, r, c.write_deadline_) {}
  void Begin(Conn& c, bool has_body, bool expect_continue) {
    if (has_body)
      body = std::make_shared<ConnBody>(c, c.read_deadline_, c.srv_->opts.max_body_bytes,
                                        r.content_length >= 0 && static_cast<uint64_t>(r.content_length) <= kSmallBody,
                                        expect_continue, r.proto_major, r.proto_minor);
    w.Begin(body.get());
  }
  Request r;
  std::shared_ptr<ConnBody> body;
  ConnWriter w;
};

void Conn::StartBody() {
  if (waiting_->body->expect_continue() && !waiting_->body->SentContinue()) {
    waiting_->body->ContinueSent();
    note_ = "HTTP/" + std::to_string(waiting_->r.proto_major) + "." + std::to_string(waiting_->r.proto_minor) +
            " 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(note_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->WaitBody();
    });
    return;
  }
  WaitBody();
}

Conn::~Conn() {
  waiting_.reset();
  Unlink();
}

Conn::Step Conn::Serve() {
  auto started = Clock::now();
  read_deadline_ = started + srv_->opts.read_timeout;
  write_deadline_ = started + srv_->opts.write_timeout;
  Exchange here(*this);
  Request& r = here.r;
  const char* refused = internal::RequestFromHead(*parser_, r);
  r.remote_addr = remote_;
  if (refused) {
    // The coding is not echoed: the text must not carry what the client sent.
    if (!std::strcmp(refused, internal::kUnsupportedCoding))
      Refuse("501 Not Implemented", "", "Unsupported transfer encoding");
    else
      Refuse("400 Bad Request", refused);
    return Step::kClosed;
  }
  r.SetFormFiles(srv_->body_files);
  BeginRequest(r.CtxPtr(), parser_->is_done());
  bool expect_continue = r.ProtoAtLeast(1, 1) && HasToken(r.header.Get("Expect"), "100-continue");
  r.header.Del("Expect");
  if (parser_->is_done()) {
    here.Begin(*this, false, false);
    return Run(here, true);
  }
  // A request with a body may wait for it on the loop: it moves to the heap.
  auto x = std::make_unique<Exchange>(*this);
  x->r = std::move(r);
  x->Begin(*this, true, expect_continue);
  const bool chunked = x->r.content_length < 0;
  if (chunked) parser_->on_chunk_header(chunk_bound_);
  const uint64_t max_body = srv_->opts.max_body_bytes;
  if (!chunked && static_cast<uint64_t>(x->r.content_length) > max_body) {
    x->w.CloseAfter();  // the body is not read
    HttpError(x->w, "413 Request Entity Too Large", 413);
    return Run(*x, false);
  }
  // The head stage: the handler may refuse the request before any of its body is read.
  BodyPlan plan;
  if (!Call([&] { plan = srv_->handler->Prepare(x->w, x->r); })) {
    EndRequest();
    Close();
    return Step::kClosed;
  }
  if (plan.answered || x->w.Answered()) return Run(*x, false);
  uint64_t bound = plan.pre_read == BodyPlan::kServerBound ? srv_->opts.buffered_body_bytes : plan.pre_read;
  bound = std::min(bound, max_body);
  // A body in a file of its own is the handler's to read: what it reads of it is not charged.
  if (plan.to_file) {
    body_.ToFile();
    x->body->Uncharged();
    x->r.SetFormFiles(srv_->upload_files);
  }
  x->body->Weigh(plan.held_per_byte);
  const uint64_t declared = static_cast<uint64_t>(x->r.content_length);
  if (bound == 0 || (!chunked && !plan.prefix && declared > bound)) return Run(*x, true);
  // The body is read here, holding no thread, and the handler goes on once it has come.
  read_ahead_ = chunked ? bound : std::min(declared, bound);
  small_body_ = !chunked && declared <= kSmallBody && read_ahead_ == declared && !plan.to_file;
  if (buffer_.size() > 0 && !BodyRoom()) {
    waiting_ = std::move(x);
    Expire(read_deadline_);
    reading_body_.store(true, std::memory_order_relaxed);
    Pause(Paused::kBody);
    return Step::kWaiting;
  }
  if (FillBuffered()) {
    PassStoreError();
    if (!over_ && !store_err_) return Run(*x, true);
    EndRequest();
    RefuseBody();
    return Step::kClosed;
  }
  waiting_ = std::move(x);
  Expire(read_deadline_);
  StartBody();
  return Step::kWaiting;
}

Conn::Step Conn::Run(Exchange& x, bool serve) {
  bool ok = true;
  if (serve) {
    if (x.body) x.r.SetBody(x.body);
    ok = Call([&] {
      if (x.body && parser_->is_done()) BodyIn();
      srv_->handler->ServeHTTP(x.w, x.r);
    });
  }
  EndRequest();
  x.r.SetBody(nullptr);
  // What the handler held for the request (a rate-control slot) ends before the client has the
  // answer, so its next request finds it free.
  x.r.ClearValues();
  if (x.body) x.body->GiveBack();
  body_.Clear();
  reading_body_.store(false, std::memory_order_relaxed);
  if (!ok) {
    Close();
    return Step::kClosed;
  }
  x.w.Finish();
  body_err_ = store_err_ = nullptr;
  over_ = nullptr;
  read_ahead_ = 0;
  small_body_ = false;
  bool keep = x.w.KeepAlive() && !srv_->stopping;
  bool drain = keep && !parser_->is_done();
  // A client told to wait for "100 Continue" may never send the body.
  if (drain && (x.body->Broken() || (x.body->expect_continue() && !x.body->SentContinue()))) keep = drain = false;
  return Continue(keep, drain);
}

void Loop::Accept() {
  acceptor.async_accept(peer, [this](beast::error_code ec, Socket sock) {
    if (ec == asio::error::operation_aborted || srv->stopping) return;
    for (int n = 0; !ec; ++n) {
      std::make_shared<Conn>(*this, std::move(sock), peer)->Next();
      // Take the whole backlog now, but give the loop's connections a turn in a long burst.
      if (n == 256) return asio::post(ioc, [this] { Accept(); });
      sock = acceptor.accept(peer, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted) return Accept();
    // Out of descriptors and the like: try again shortly rather than spin.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code ec) {
      if (!ec && !srv->stopping) Accept();
    });
  });
}

void Loop::Sweep() {
  sweep.expires_after(srv->sweep_every);
  sweep.async_wait([this](beast::error_code ec) {
    // Deadlines still hold while the server drains.
    if (ec || srv->closing) return;
    int64_t now = Nanos(Clock::now());
    {
      std::lock_guard lock(mu);
      for (Conn* c = conns; c; c = c->next()) {
        c->Poke(now);
        c->Sample();
      }
    }
    if (this == srv->loops.front().get()) srv->Trim();
    Sweep();
  });
}

void Loop::RetryPaused() {
  std::vector<std::shared_ptr<Conn>> waiting;
  {
    std::lock_guard lock(mu);
    waiting.swap(paused);
    retrying = false;
  }
  for (auto& c : waiting) c->Resume();
}

bool Loop::Run(bool spare) {
  const auto idle = srv->opts.worker_idle;
  for (;;) {
    try {
      if (!spare) {
        ioc.run();
        return false;
      }
      size_t n = ioc.run_one_for(idle);
      if (ioc.stopped()) return false;
      // A thread beyond the first retires when the loop keeps another free one and either this
      // thread found nothing to do or the loop has not been short of threads for a while.
      if (n > 0 && Nanos(Clock::now()) - short_at.load() < std::chrono::nanoseconds(idle).count()) continue;
      int t = threads.load();
      while (t - busy.load() > 1)
        if (threads.compare_exchange_weak(t, t - 1)) return true;
    } catch (const std::exception& e) {
      // A failure outside any handler ends that connection's work only.
      std::cerr << "http: serve: " << e.what() << "\n";
    }
  }
}

}  // namespace

void Server::Impl::Shed(int64_t need, const void* except) {
  const int64_t now = Nanos(Clock::now());
  int64_t last = shed_at.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(kShedEvery).count() ||
      !shed_at.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  struct Holder {
    int64_t held;
    bool steady;
    Conn* c;
  };
  std::vector<Holder> holders;
  std::vector<std::shared_ptr<Context>> gone;
  {
    // Every list at once (in one order, and nothing takes two otherwise): a connection chosen
    // stays alive until it is told.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(loops.size());
    for (auto& l : loops) locks.emplace_back(l->mu);
    int64_t freeing = 0;
    for (auto& l : loops) {
      for (Conn* c = l->conns; c; c = c->next()) {
        if (c == except) continue;
        const int64_t held = c->Holds();
        if (c->IsShed()) {
          if (now - c->ShedWhen() < std::chrono::nanoseconds(kShedLetGo).count()) freeing += held;
        } else if (held > 0) {
          holders.push_back({held, c->Steady(), c});
        }
      }
    }
    std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
      return a.steady != b.steady ? !a.steady : a.held > b.held;
    });
    for (const Holder& h : holders) {
      if (freeing >= need) break;
      freeing += h.held;
      if (auto ctx = h.c->Shed(now)) gone.push_back(std::move(ctx));
    }
  }
  for (auto& ctx : gone) ctx->Cancel();
}

void Server::Impl::CutAll() {
  std::vector<std::shared_ptr<Context>> gone;
  for (auto& l : loops) {
    // Wakes handlers blocked on their sockets; the loops close the rest.
    std::lock_guard lock(l->mu);
    for (Conn* c = l->conns; c; c = c->next()) {
      c->Poke(0);
      if (auto ctx = c->CurrentContext()) gone.push_back(std::move(ctx));
    }
  }
  // Outside the lists' locks: a callback may be slow to return.
  for (auto& ctx : gone) ctx->Cancel();
}

void Server::Impl::Trim() {
  const int64_t now = Held();
  if (now > peak) {
    peak = now;
    return;
  }
  // After a load the allocator keeps the freed buffers for later: give them back to the system.
  if (peak - now >= (32 << 20) && now < peak / 2) {
    ::malloc_trim(0);
    peak = now;
  }
}

bool Server::Impl::Go(std::function<void()> f) {
  {
    std::lock_guard lock(mu);
    ++alive;
  }
  if (StartThread([this, f = std::move(f)] {
        f();
        std::lock_guard lock(mu);
        --alive;
        cv.notify_all();
      }))
    return true;
  std::lock_guard lock(mu);
  --alive;
  return false;
}

bool Server::Impl::Spawn(Loop& l, bool spare) {
  if (spare && workers.load() >= opts.max_workers) return false;
  ++workers;
  ++l.threads;
  if (Go([this, &l, spare] {
        if (!l.Run(spare)) --l.threads;
        --workers;
      }))
    return true;
  --l.threads;
  --workers;
  return false;
}

void Server::Impl::Monitor() {
  std::unique_lock lock(mu);
  // Requests still finishing while the server drains may block too.
  while (!closing) {
    lock.unlock();
    bool grew = false;
    auto now = Clock::now();
    for (auto& l : loops) {
      uint64_t begun = l->begun.load(std::memory_order_relaxed);
      // Every thread of the loop has been in a handler since the last look (or the loop is
      // still growing): its other connections wait, so it gets one more thread.
      bool short_now = l->busy.load() >= l->threads.load() && (begun == l->seen || l->ramping);
      l->seen = begun;
      if (!short_now) {
        l->ramping = false;
        l->short_since = now;
        l->watched = 0;
        continue;
      }
      // Two looks in a row, unless growing already: a handler waiting on a lock briefly is no block.
      if (!l->ramping && now - l->short_since < 2 * kMonitorTick) continue;
      int tid = l->last_tid.load();
      if (ThreadState(tid) == 'R') {
        int64_t ran = ThreadRunNanos(l->last_clock.load());
        if (l->watched != tid) {
          l->watched = tid;
          l->watched_ran = ran;
          continue;
        }
        if (ran < 0 || ran - l->watched_ran < kComputingHandlerNanos) continue;
      }
      l->short_at.store(Nanos(now));
      l->ramping = Spawn(*l, true);
      grew |= l->ramping;
    }
    lock.lock();
    if (grew) cv.wait_for(lock, kMonitorRamp, [&] { return closing.load(); });
    else cv.wait_for(lock, kMonitorTick, [&] { return closing.load(); });
  }
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts) : impl_(std::make_unique<Impl>(opts)) {
  static std::once_flag threshold;
  std::call_once(threshold, [] { ::mallopt(M_MMAP_THRESHOLD, kOwnMapping); });
  if (!handler) handler = std::shared_ptr<Handler>(&DefaultServeMux(), [](Handler*) {});
  auto& s = *impl_;
  s.handler = std::move(handler);
  s.idle = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
  s.sweep_every = std::clamp(std::min({s.idle, opts.read_timeout, opts.write_timeout}) / 4,
                             std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  int n = opts.io_threads > 0 ? opts.io_threads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    s.loops.push_back(std::make_unique<Loop>());
    s.loops.back()->srv = impl_.get();
  }
}

Server::~Server() { Shutdown(); }

Error Server::Listen(const std::string& addr) {
  if (Error e = impl_->spool.Start()) return e;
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
  auto& loops = impl_->loops;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(loops[0]->ioc);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty()) return NewError("listen tcp " + addr + ": " + ec.message());
      ep = r.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<uint16_t>(p));
    }
  }
  // Each loop listens on the port itself and the kernel spreads new connections over them, so
  // no connection is handed between threads. Sharing a port that way would also let a second
  // server join one that listens already: a plain bind first finds the port taken.
  if (ep.port() != 0) {
    Acceptor probe(loops[0]->ioc);
    probe.open(ep.protocol(), ec);
    if (ec && host.empty()) {
      ep = tcp::endpoint(tcp::v4(), ep.port());
      ec = {};
      probe.open(ep.protocol(), ec);
    }
    if (!ec) {
      probe.set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.protocol() == tcp::v6()) probe.set_option(asio::ip::v6_only(false), ec);
      ec = {};
      probe.bind(ep, ec);
    }
    if (ec) return NewError("listen tcp " + addr + ": bind: " + ec.message());
  }
  for (size_t i = 0; i < loops.size() && !ec; ++i) {
    auto& acc = loops[i]->acceptor;
    acc.open(ep.protocol(), ec);
    if (ec && i == 0 && host.empty()) {  // no IPv6: all IPv4 addresses
      ep = tcp::endpoint(tcp::v4(), ep.port());
      ec = {};
      acc.open(ep.protocol(), ec);
    }
    if (ec) break;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    ec = {};
    acc.bind(ep, ec);
    if (!ec) acc.listen(std::max(4096, static_cast<int>(asio::socket_base::max_listen_connections)), ec);
    if (!ec) acc.non_blocking(true, ec);
    if (!ec && i == 0) ep.port(acc.local_endpoint().port());
  }
  if (ec) {
    for (auto& l : loops) l->acceptor.close();
    return NewError("listen tcp " + addr + ": bind: " + ec.message());
  }
  impl_->port = ep.port();
  return nullptr;
}

uint16_t Server::Port() const { return impl_->port; }

Error Server::Start() {
  auto& s = *impl_;
  if (!s.loops[0]->acceptor.is_open()) return NewError("http: Server not listening");
  {
    std::lock_guard lock(s.mu);
    if (s.running) return nullptr;
    s.running = true;
  }
  for (auto& l : s.loops) {
    l->Accept();
    l->Sweep();
    s.Spawn(*l, false);
  }
  s.Go([&s] { s.Monitor(); });
  return nullptr;
}

Error Server::Serve() {
  if (Error e = Start()) return e;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->running; });
  return NewError("http: Server closed");
}

void Server::Impl::StopAccepting() {
  if (stopping.exchange(true)) return;
  for (auto& l : loops) {
    asio::post(l->ioc, [&l] {
      beast::error_code ec;
      l->acceptor.close(ec);
      l->retry.cancel();
    });
  }
}

bool Server::Drain(std::chrono::steady_clock::time_point deadline) {
  auto& s = *impl_;
  s.StopAccepting();
  // Connections that begin to wait for a next request end at once; those that finish their
  // request end after its response. Walked again and again: a connection accepted just before
  // the listeners closed becomes idle only once its first read is pending.
  for (;;) {
    size_t left = 0;
    for (auto& l : s.loops) {
      std::lock_guard lock(l->mu);
      for (Conn* c = l->conns; c; c = c->next()) c->PokeIdle();
      left += l->count;
    }
    if (left == 0) break;
    if (Clock::now() >= deadline) {
      s.CutAll();
      return false;
    }
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
  }
  Shutdown();
  return true;
}

void Server::Shutdown() {
  auto& s = *impl_;
  if (s.closing.exchange(true)) return;
  s.StopAccepting();
  for (auto& l : s.loops) {
    asio::post(l->ioc, [&l] {
      l->sweep.cancel();
      l->budget.cancel();
    });
  }
  s.CutAll();
  std::unique_lock lock(s.mu);
  auto handlers_running = [&] {
    for (auto& l : s.loops)
      if (l->busy.load() > 0) return true;
    return false;
  };
  while (handlers_running()) s.cv.wait_for(lock, std::chrono::milliseconds(5));
  for (auto& l : s.loops) {
    l->guard.reset();
    l->ioc.stop();
  }
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.alive == 0; });
  for (auto& l : s.loops) {
    beast::error_code ec;
    l->acceptor.close(ec);
  }
  s.running = false;
  s.cv.notify_all();
}

size_t Server::Connections() const {
  size_t n = 0;
  for (auto& l : impl_->loops) {
    std::lock_guard lock(l->mu);
    n += l->count;
  }
  return n;
}

size_t Server::Workers() const { return static_cast<size_t>(impl_->workers.load()); }

size_t Server::HeldBytes() const { return static_cast<size_t>(std::max<int64_t>(impl_->Held(), 0)); }

size_t Server::SpooledBytes() const { return static_cast<size_t>(std::max<int64_t>(impl_->spool.Bytes(), 0)); }

void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

Error ListenAndServe(const std::string& addr, std::shared_ptr<Handler> handler, ServerOptions opts) {
  // Each connection is a descriptor: the usual soft limit of 1024 would cap the clients at that.
  RaiseFileLimit();
  Server s(std::move(handler), opts);
  if (Error e = s.Listen(addr)) return e;
  return s.Serve();
}

}  // namespace base::http
