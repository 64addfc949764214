#pragma once
// Database access over MariaDB Connector/C: the `dsn` section, a connection pool, statements that
// log their failures and raise them as panics, rows read as text, transactions and schema files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "guardo/guardo.h"

namespace sqlino {

using Time = base::Time;

// ---------------------------------------------------------------------------------------------
// Errors

// An error reported by the server or the client library, with its error number.
class MySQLError : public base::ErrorValue {
 public:
  MySQLError(unsigned number, std::string sqlstate, std::string message)
      : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*sqlino.MySQLError"; }
  unsigned Number() const { return number_; }
  const std::string& SQLState() const { return sqlstate_; }
  const std::string& Message() const { return message_; }

 private:
  unsigned number_;
  std::string sqlstate_;
  std::string message_;
};

// The error number of a database error, 0 for any other error.
unsigned ErrorNumber(const base::Error& err);
// True when the error is the server's duplicate-key refusal (1062).
bool IsDuplicate(const base::Error& err);
// True for a deadlock (1213) or a lock wait that timed out (1205): the transaction lost a race
// for row locks and may be run again from its start.
bool IsLockConflict(const base::Error& err);
// The error a single-row read raises when the query gave no row.
extern const base::Error ErrNoRows;
bool IsNoRows(const base::Error& err);

// ---------------------------------------------------------------------------------------------
// Statement arguments

using Arg = base::Value;
using Args = base::Values;

// Marks an argument that must never appear in a log: it is bound as given and logged masked.
Arg Secret(Arg value);
// The value to bind: the argument itself, or the value a Secret wraps.
const Arg& Unwrap(const Arg& a);

// ---------------------------------------------------------------------------------------------
// Records

// One result row: column name to value. Rows read from the database hold a text or null in every
// column; records built by the program may hold other JSON values.
class Record {
 public:
  using Map = std::map<std::string, nlohmann::ordered_json, std::less<>>;

  Record() = default;
  Record(std::initializer_list<Map::value_type> init) : cols_(init) {}

  // "" when missing or null.
  std::string Str(std::string_view name) const;
  // Base-10 with optional sign, clamped to the range; 0 when missing, null or not a number.
  int64_t Int(std::string_view name) const;
  // As Int, 0 for a negative number.
  uint64_t Uint(std::string_view name) const;
  // RFC 3339 (fractional seconds accepted); the zero time when missing, null or unparsable.
  sqlino::Time Time(std::string_view name) const;

  nlohmann::ordered_json& operator[](std::string_view name);
  const nlohmann::ordered_json* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  const Map& Columns() const { return cols_; }
  size_t size() const { return cols_.size(); }
  bool empty() const { return cols_.empty(); }
  bool operator==(const Record&) const = default;

  // A JSON object with the keys in ascending byte order.
  nlohmann::ordered_json ToJson() const;
  std::string MarshalJSON() const;

 private:
  const std::string* Text(std::string_view name) const;
  Map cols_;
};
using Records = std::vector<Record>;

// "[]" for an empty list.
nlohmann::ordered_json ToJson(const Records& recs);
std::string MarshalJSON(const Records& recs);
// "{}" for an absent record.
std::string MarshalJSON(const Record* rec);

void to_json(nlohmann::ordered_json& j, const Record& r);

// ---------------------------------------------------------------------------------------------
// Results, row sets, rows

struct Result {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

// A row set, read completely when the query ran; the connection is already back in the pool.
class Rows {
 public:
  using Cell = std::optional<std::string>;

  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  // Advances to the next row; false after the last one (and after Close).
  bool Next();
  // The current row's cells; only valid after Next returned true.
  const std::vector<Cell>& Current() const;
  // Converts the current row's cells into the destinations, one per column.
  template <class... D>
  void Scan(D&... dest) const;
  void Close();
  bool Closed() const { return closed_; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  size_t next_ = 0;
  bool closed_ = false;
};

// The first row of a query, if any.
class Row {
 public:
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  // Raises ErrNoRows when the query gave no row.
  template <class... D>
  void Scan(D&... dest);

 private:
  Rows rows_;
};

// ---------------------------------------------------------------------------------------------
// Operators: the pool and transactions

class Stmt;

// What the pool and a transaction both offer. Every failure is raised as a guardo::Panic
// carrying the client's error, without logging; the free functions below add the log lines.
class Operator {
 public:
  virtual ~Operator() = default;
  virtual Result Exec(std::string_view sql, const Args& args = {}) = 0;
  virtual Rows Query(std::string_view sql, const Args& args = {}) = 0;
  virtual Stmt Prepare(std::string_view sql) = 0;
  Row QueryRow(std::string_view sql, const Args& args = {}) { return Row(Query(sql, args)); }
};

namespace detail {
class Pool;
class Conn;
struct Lease;
}  // namespace detail

class Tx;

// The connection pool. Safe for concurrent use; each connection serves one task at a time.
class DB : public Operator, public std::enable_shared_from_this<DB> {
 public:
  ~DB() override;

  Result Exec(std::string_view sql, const Args& args = {}) override;
  Rows Query(std::string_view sql, const Args& args = {}) override;
  Stmt Prepare(std::string_view sql) override;
  // Starts a transaction on a connection of its own; a failure is raised.
  std::unique_ptr<Tx> BeginTx();

  // Zero or less: connections live for ever.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // Zero or less: no limit. Lowers most-idle to match.
  void SetMaxOpenConns(int n);
  // Zero or less: no idle connections are kept. Never above most-open.
  void SetMaxIdleConns(int n);
  // Zero or less: idle connections are kept for ever.
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  // How long a task waits for a connection when all are busy before the wait fails.
  void SetMaxWait(std::chrono::nanoseconds d);

  struct Stats {
    int open = 0;      // open connections, in use or idle
    int in_use = 0;
    int idle = 0;
    int max_open_seen = 0;  // the most open at any one time
    int64_t opened = 0;     // connections opened in total
    int64_t closed = 0;     // connections closed in total
    int64_t waits = 0;      // leases that had to wait
  };
  Stats GetStats() const;
  // Closes the idle connections; connections in use close when they come back.
  void Close();

 private:
  friend class DSN;
  friend class Tx;
  friend class Stmt;
  explicit DB(std::unique_ptr<detail::Pool> pool);
  std::unique_ptr<detail::Pool> pool_;
};

// A transaction: one connection held until Commit or Rollback. Belongs to the task that began it.
class Tx : public Operator {
 public:
  ~Tx() override;  // rolls back when still open
  Result Exec(std::string_view sql, const Args& args = {}) override;
  Rows Query(std::string_view sql, const Args& args = {}) override;
  Stmt Prepare(std::string_view sql) override;
  void Commit();
  void Rollback();

 private:
  friend class DB;
  friend class Stmt;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<detail::Lease> lease);
  detail::Lease& Held();
  void Finish(bool commit);
  std::shared_ptr<DB> db_;
  std::unique_ptr<detail::Lease> lease_;
  std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');  // statements check it
};

// A prepared statement: prepared once per connection that runs it and kept with the connection.
// One prepared in a transaction runs only in it, and fails once the transaction is over.
class Stmt {
 public:
  Result Exec(const Args& args = {});
  Rows Query(const Args& args = {});
  Row QueryRow(const Args& args = {}) { return Row(Query(args)); }
  const std::string& SQL() const { return sql_; }

 private:
  friend class DB;
  friend class Tx;
  Stmt(std::shared_ptr<DB> db, Tx* tx, std::string sql)
      : db_(std::move(db)), tx_(tx), tx_alive_(tx ? tx->alive_ : nullptr), sql_(std::move(sql)) {}
  detail::Lease* TxLease();
  std::shared_ptr<DB> db_;
  Tx* tx_;
  std::weak_ptr<const char> tx_alive_;
  std::string sql_;
};

// ---------------------------------------------------------------------------------------------
// The `dsn` configuration section

struct ConnCtrl {
  std::chrono::nanoseconds Lifetime{0};
  int MaxOpen = 0;
  int MaxIdel = 0;
  std::chrono::nanoseconds IdleTime{0};
  bool operator==(const ConnCtrl&) const = default;
};

class DSN {
 public:
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Pass;
  std::string Name;
  std::map<std::string, std::string> Args;
  std::optional<ConnCtrl> Conn;

  // The connection string of the driver ("mysql" or "postgres"); Args receives the defaults.
  std::pair<std::string, base::Error> String(std::string_view driver);
  // Opens the pool and applies Conn when present. Only the "mysql" driver has a client here.
  // Arguments other than the client's own are session variables: when there are any, one
  // connection tries them now, and one the server refuses fails here, named; otherwise no
  // connection is made yet.
  std::pair<std::shared_ptr<DB>, base::Error> Connect(std::string_view driver);
};

// Reads a connection string of the form "user[:pass]@tcp(host:port)/name[?k=v&...]".
std::pair<DSN, base::Error> ParseDSN(std::string_view text);

void from_json(const nlohmann::ordered_json& j, ConnCtrl& c);
void from_json(const nlohmann::ordered_json& j, DSN& d);

// ---------------------------------------------------------------------------------------------
// The functions every caller uses: failures are logged with the statement and its arguments
// (secrets masked), then raised.

Result Exec(Operator& op, std::string_view sql, const Args& args = {});
Rows Query(Operator& op, std::string_view sql, const Args& args = {});
Stmt Prepare(Operator& op, std::string_view sql);

template <class... A>
inline constexpr bool kArgList = sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, Args> && ...);

template <class... A>
  requires(!kArgList<A...>)
Result Exec(Operator& op, std::string_view sql, A&&... args) {
  return Exec(op, sql, Args{Arg(std::forward<A>(args))...});
}
template <class... A>
  requires(!kArgList<A...>)
Rows Query(Operator& op, std::string_view sql, A&&... args) {
  return Query(op, sql, Args{Arg(std::forward<A>(args))...});
}

inline int64_t LastInsertId(const Result& r) { return r.last_insert_id; }

// True when a row was read into the destinations, false when there was none; other failures
// are raised. Without destinations it tests that the query gave a row.
template <class... D>
bool Scan(Row&& row, D&... dest);
template <class... D>
bool Scan(Row& row, D&... dest) {
  return Scan(std::move(row), dest...);
}

// Both close the row set.
Records FetchRows(Rows& rows);
Records FetchRows(Rows&& rows);
// Calls visit for each row until it returns false.
void FetchRow(Rows& rows, const std::function<bool(const Record&)>& visit);
void FetchRow(Rows&& rows, const std::function<bool(const Record&)>& visit);

// Runs body in a transaction: commits when it returns (a commit failure is raised), then calls
// callback when given; when body throws, rolls back (ignoring the rollback's own failure) and
// throws the same exception again. Returns what body returns.
template <class F>
auto Begin(DB& db, F&& body, const std::function<void()>& callback = {}) -> std::invoke_result_t<F, Tx&>;

// A folder of schema files: (path relative to the folder, content). Paths may hold "/".
using Folder = std::vector<std::pair<std::string, std::string>>;
// The files of a folder in walking order: depth-first, each folder's entries in ascending order
// of name (so "a/b.sql" comes before "a.sql" when "a" is a folder, as a folder listing gives).
std::vector<const Folder::value_type*> Walk(const Folder& folder);
// Base name of a path in a folder.
std::string_view BaseName(std::string_view path);
// Runs every file in one transaction, depth-first with each folder's entries in ascending order;
// each file holds one statement. Failures are reported and returned. The rollback after a
// failure undoes everything only while no file has held DDL: MySQL and MariaDB commit
// implicitly at each CREATE, ALTER or DROP, which ends the transaction, and the files after
// it run each on its own. Once a DDL file has run, every file before the failing one stays.
base::Error InitTables(DB& db, const Folder& folder);

// ---------------------------------------------------------------------------------------------
// Implementation of the templates

namespace detail {
[[noreturn]] void Raise(base::Error err);
[[noreturn]] void ScanError(size_t index, const std::string& column, const std::string& what);
void ScanCell(const Rows::Cell& c, std::string& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, std::optional<std::string>& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, int64_t& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, uint64_t& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, int& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, unsigned& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, double& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, bool& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, std::optional<int64_t>& d, size_t i, const std::string& col);
void ScanCell(const Rows::Cell& c, Time& d, size_t i, const std::string& col);
void ScanCountMismatch(size_t expected, size_t got);
}  // namespace detail

template <class... D>
void Rows::Scan(D&... dest) const {
  const auto& cur = Current();
  if (sizeof...(D) != cur.size()) detail::ScanCountMismatch(cur.size(), sizeof...(D));
  size_t i = 0;
  ((detail::ScanCell(cur[i], dest, i, columns_[i]), ++i), ...);
}

template <class... D>
void Row::Scan(D&... dest) {
  if (!rows_.Next()) {
    rows_.Close();
    detail::Raise(ErrNoRows);
  }
  rows_.Scan(dest...);
  rows_.Close();
}

template <class... D>
bool Scan(Row&& row, D&... dest) {
  try {
    if constexpr (sizeof...(D) == 0) {
      Rows::Cell throwaway;
      row.Scan(throwaway);
    } else {
      row.Scan(dest...);
    }
    return true;
  } catch (const guardo::Panic& p) {
    if (IsNoRows(p.error())) return false;
    throw;
  }
}

template <class F>
auto Begin(DB& db, F&& body, const std::function<void()>& callback) -> std::invoke_result_t<F, Tx&> {
  std::unique_ptr<Tx> tx = db.BeginTx();
  using R = std::invoke_result_t<F, Tx&>;
  auto rollback = [&] {
    try {
      tx->Rollback();
    } catch (...) {
    }
  };
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(body)(*tx);
    } catch (...) {
      rollback();
      throw;
    }
    tx->Commit();
    if (callback) callback();
  } else {
    std::optional<R> out;
    try {
      out.emplace(std::forward<F>(body)(*tx));
    } catch (...) {
      rollback();
      throw;
    }
    tx->Commit();
    if (callback) callback();
    return std::move(*out);
  }
}

}  // namespace sqlino
