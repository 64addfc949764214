#pragma once
// The HTTP/1.1 server. One event loop per core, each listening on the port itself, reads request
// headers asynchronously and serves each request inline on its thread; handlers may block (the
// database, a peer, an upload merge): a loop whose every thread has been inside a handler for a
// moment gets one more thread, and threads beyond the first retire once idle. Idle keep-alive
// connections, a body read ahead that the client sends slowly, the tail of a response the client
// reads slowly, a file given to SendFile (sent from the file by the loop, with no buffer of its
// own) and an unread body being dropped hold no thread. What the server holds for clients
// is bounded per connection (a small read-ahead, larger only where a handler's Prepare asks for
// it) and for the whole server (max_held_bytes, of bytes held now); a body read ahead that memory
// has no room for goes on into a file of the spool folder (max_spool_bytes). A request's context is cancelled once its caller
// has gone: the connection ended or broke while the request was served (the loop watches it while
// the handler runs with its body read), the server cut it, or the handler returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/response.h"

namespace base::http {

struct ServerOptions {
  // Header and body of one request must arrive within this time.
  std::chrono::milliseconds read_timeout{60000};
  // The response must be written within this time after the request header arrived.
  std::chrono::milliseconds write_timeout{60000};
  // A keep-alive connection waits this long for its next request (0: read_timeout).
  std::chrono::milliseconds idle_timeout{0};
  size_t max_header_bytes = 1 << 20;
  // Larger bodies are refused with 413 (known length) or fail to read (chunked).
  uint64_t max_body_bytes = 64ull << 20;
  // A body of at most this many bytes (declared, or chunked up to that) is read on the event loop
  // before the handler runs, and the handler reads it from there; a longer one reaches the
  // handler as it reads. A handler's Prepare may name another bound for its requests (see
  // Handler). At most max_body_bytes; 0: every body streams. Of a body read ahead, at most this
  // much is held in memory; memory grows with what arrives, not with what was declared.
  uint64_t buffered_body_bytes = 1 << 20;
  // Bytes the server holds for all its clients together, charged before they are held (nothing is
  // set aside for bytes still to come): heads and trailers with what their parser builds, bodies
  // read ahead in memory, what handlers read (at their plan's weight, until their request ends),
  // answers queued or being written. Its last eighth is for small requests alone (a head up to
  // 8 KiB, a body declared up to 64 KiB), so a newcomer's small request is always read: when its
  // charge fails, the connections holding the most give way. Bodies read ahead take at most half of
  // the rest, and one the budget has no room for goes on into the spool; a handler's read that
  // would pass the budget fails with ErrBodyBudget; a large head or trailers without room are
  // refused with 503. Memory of large bodies goes back to the system once freed.
  uint64_t max_held_bytes = 256ull << 20;
  // SO_SNDBUF of each connection's socket; 0: the system's, which grows it as needed.
  int send_buffer = 0;
  // The folder of the files that take bodies read ahead beyond memory and the files of parsed
  // multipart forms beyond theirs; empty: the system's temporary folder. Listen makes it, removes
  // what an earlier run left there and writes a file there, and fails naming it when it cannot.
  // The files have no name while in use and are gone when their request ends.
  std::string spool_dir;
  // Bytes those files hold together (bodies of BodyPlan::to_file aside); a body that needs more is
  // refused before its handler runs, with 503, Retry-After and a plain-text reason.
  uint64_t max_spool_bytes = 1ull << 30;
  // Bytes the bodies of BodyPlan::to_file and their forms' files hold there together, beside the
  // above. A body that needs more, or whose file cannot be made or written, reaches its handler,
  // whose read of it fails (ErrSpoolFull or "http: body spool failed").
  uint64_t max_upload_spool_bytes = 1ull << 30;
  // Takes the server's lines on failures no answer tells (a spool folder that fails, named with
  // the system's reason, at most once a minute); null: standard error.
  std::function<void(const std::string& line)> log;
  int io_threads = 0;      // event loops (one thread each when idle); 0: one per core, at least 2
  int max_workers = 8192;  // bound of all the loops' threads together
  std::chrono::milliseconds worker_idle{10000};  // a loop's extra thread retires after this idle time
};

class Server {
 public:
  // A null handler serves DefaultServeMux().
  explicit Server(std::shared_ptr<Handler> handler = nullptr, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Readies the spool folder, then binds and listens: addr is "host:port", ":port" or "host:0"
  // (a free port).
  Error Listen(const std::string& addr);
  // The bound port (after Listen).
  uint16_t Port() const;
  // Serves on background threads and returns at once.
  Error Start();
  // Serves until Shutdown from another thread.
  Error Serve();
  // Stops accepting, closes every connection and waits for running handlers.
  void Shutdown();
  // The orderly stop: stops accepting and closes the connections that wait for a next request;
  // requests in flight (a head that has begun to arrive included) go on until their response
  // is out, which then says "Connection: close", and their connections end. True once every
  // connection has ended, when the server is shut down as by Shutdown. At the deadline the
  // connections left are cut as by Shutdown and false is returned at once: their handlers may
  // still run (Shutdown waits for them).
  bool Drain(std::chrono::steady_clock::time_point deadline);

  // Connections open now, workers alive now, the bytes held for clients now and the bytes in
  // spool files now, bodies' and forms' files, uploads' included (for tests and benchmarks).
  size_t Connections() const;
  size_t Workers() const;
  size_t HeldBytes() const;
  size_t SpooledBytes() const;

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open descriptors to the hard limit (each connection holds one).
void RaiseFileLimit();

// Listens on addr and serves until the process ends (or the listen fails); raises the
// descriptor limit first.
Error ListenAndServe(const std::string& addr, std::shared_ptr<Handler> handler,
                     ServerOptions opts = {});

}  // namespace base::http
