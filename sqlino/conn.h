#pragma once
// Internals of the pool: one client connection, the pool of them and a lease of one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sqlino/sqlino.h"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_bind;

namespace sqlino::detail {

using Clock = std::chrono::steady_clock;

// What a connection is opened with, taken from the DSN.
struct Settings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string pass;
  std::string db;
  std::string charset = "utf8mb4";
  std::string collation;  // checked to be a plain name
  bool utc = false;       // loc=UTC instead of the local zone
  bool parse_time = true;
  unsigned connect_timeout = 0, read_timeout = 0, write_timeout = 0;  // seconds, 0: the client's default
  std::vector<std::pair<std::string, std::string>> session_vars;     // names checked to be plain names
};

// One client connection. Not thread-safe: a connection serves one task at a time.
class Conn {
 public:
  // Opens and prepares the session; a failure is raised.
  static std::unique_ptr<Conn> Open(const Settings& s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Without arguments a statement goes as plain text unless prepared is set; with arguments it
  // is always prepared and the values are bound.
  Result Exec(std::string_view sql, const Args& args, bool prepared = false);
  Rows Query(std::string_view sql, const Args& args, bool prepared = false);
  // Prepares (and keeps) the statement, so that a bad statement fails now.
  void Prepare(std::string_view sql);
  // Sets a session variable, name checked by the caller; a failure is raised.
  void SetSession(const std::string& name, const std::string& value);
  // False when the server has closed the connection or sent something unasked.
  bool Alive() const;

  bool bad = false;  // a connection-level failure happened: never reuse
  Clock::time_point created;
  Clock::time_point returned;

 private:
  explicit Conn(const Settings& s);
  struct Prepared;
  [[noreturn]] void Fail();
  [[noreturn]] void FailStmt(Prepared& p);
  Prepared& Statement(std::string_view sql);
  void Forget(std::string_view sql);
  void Run(Prepared& p, const Args& args);
  Rows ReadText();
  Rows ReadStmt(Prepared& p);
  void DrainText();
  void DrainStmt(Prepared& p);

  const Settings& s_;
  st_mysql* m_ = nullptr;
  // Prepared statements of this connection by SQL text, most recently used first, with the
  // buffers their executions reuse.
  std::list<Prepared> lru_;
  std::unordered_map<std::string_view, std::list<Prepared>::iterator> stmts_;
};

class Pool {
 public:
  explicit Pool(Settings s);
  ~Pool();

  // A connection for the calling task: an idle one that is still good, or a new one while
  // most-open allows, or the next one given back within the wait bound.
  std::unique_ptr<Conn> Acquire();
  void Release(std::unique_ptr<Conn> c);

  void SetLifetime(std::chrono::nanoseconds d);
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  void SetIdleTime(std::chrono::nanoseconds d);
  void SetMaxWait(std::chrono::nanoseconds d);
  DB::Stats GetStats() const;
  void Close();

 private:
  bool Expired(const Conn& c, Clock::time_point now) const;
  // Applies a change of the limits under the lock, then closes what no longer fits.
  void Change(const std::function<void()>& set);
  // Takes the idle connections beyond the limits out of the idle list (under the lock).
  void Trim(std::vector<std::unique_ptr<Conn>>& out, Clock::time_point now);
  void StartCleaner();
  void Cleaner(std::stop_token st);

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently returned last
  int open_ = 0;                             // open or being opened
  int in_use_ = 0;
  int waiters_ = 0;
  bool closed_ = false;
  DB::Stats stats_;
  std::chrono::nanoseconds lifetime_{0};
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::nanoseconds idle_time_{0};
  std::chrono::nanoseconds max_wait_ = std::chrono::seconds(30);
  std::condition_variable_any cleaner_cv_;
  std::jthread cleaner_;
};

// A connection held by one task; goes back to the pool when the lease ends.
struct Lease {
  Lease(Pool& p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) {}
  ~Lease() {
    if (conn) pool.Release(std::move(conn));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn* operator->() { return conn.get(); }
  Pool& pool;
  std::unique_ptr<Conn> conn;
};

// RFC 3339 text of a date and time read from the database, in the local zone or UTC.
std::string FormatTime(int year, int month, int day, int hour, int minute, int second, unsigned long micros, bool utc);
// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the server writes it, then formats it as above.
std::string ConvertTimeText(std::string_view text, bool utc);
// "+08:00"-style offset of the zone the session uses, at this moment.
std::string SessionZone(bool utc);

}  // namespace sqlino::detail
