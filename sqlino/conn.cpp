/*
 * Wraps one MySQL client connection. Open connects over TCP and fixes the session time zone and
 * variables. Exec and Query then run SQL either as plain text, when there are no arguments and
 * preparing is not asked for, or as a prepared statement kept in a per-connection cache of at most
 * 256 entries with least-recently-used eviction. Results are read into Rows, with date and time
 * columns optionally rewritten in RFC 3339 form. Client failures raise a MySQLError through guardo
 * and set the bad flag when the connection is no longer usable; after each execution the remaining
 * result sets are drained so that the next command can run.
 */
#include "sqlino/conn.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "base/timefmt.h"

namespace sqlino::detail {

namespace {

// When this many statements are cached, Statement closes the least recently used one.
constexpr size_t kMaxStatements = 256;

// mysql_library_init runs once per process, before the first connection is made.
std::once_flag g_library_once;

bool IsTemporal(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

// Failures after which the connection cannot be trusted any more.
bool IsConnectionFailure(unsigned n) {
  // Client-side errors (the CR_ range) and the server kill or shutdown codes set bad, so Alive
  // reports the connection dead.
  return (n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) || n == ER_CONNECTION_KILLED || n == ER_SERVER_SHUTDOWN ||
         n == 4031 /* disconnected by the server for inactivity */;
}

[[noreturn]] void RaiseMySQL(unsigned n, const char* state, const char* msg) {
  guardo::Raise(std::make_shared<MySQLError>(n, state ? state : "", msg ? msg : ""));
}

// Storage for one bound parameter: the bind points into it (or into the argument's own text).
struct Param {
  long long i = 0;
  double f = 0;
  std::string s;
};

// Fills one MYSQL_BIND per argument. Numbers are copied into store[k]; texts point into the
// argument's own string or into store[k].s, so args and store must outlive the execute call. store
// only grows, and it does so before any bind points into it.
void BindParams(const Args& args, std::vector<MYSQL_BIND>& binds, std::vector<Param>& store) {
  binds.assign(args.size(), MYSQL_BIND{});
  if (store.size() < args.size()) store.resize(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    const Arg& a = Unwrap(args[k]);
    MYSQL_BIND& b = binds[k];
    Param& p = store[k];
    const std::string* text = nullptr;
    switch (a.kind()) {
      case base::Value::Kind::Nil:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case base::Value::Kind::Bool:
      case base::Value::Kind::Int:
        p.i = a.kind() == base::Value::Kind::Bool ? (a.as_bool() ? 1 : 0) : a.as_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.i;
        break;
      case base::Value::Kind::Uint:
        // The cast keeps the bit pattern and is_unsigned makes the server read it as unsigned, so
        // 2^64-1 arrives as 18446744073709551615, not -1.
        p.i = static_cast<long long>(a.as_uint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.i;
        b.is_unsigned = 1;
        break;
      case base::Value::Kind::Float:
        p.f = a.as_float();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.f;
        break;
      case base::Value::Kind::String:
        text = &a.as_string();
        break;
      case base::Value::Kind::Error:
        p.s = a.as_error() ? a.as_error()->Error() : "";
        text = &p.s;
        break;
      case base::Value::Kind::Json: {
        const auto& j = a.as_json();
        // A JSON string is sent as its content without quotes; any other JSON as its serialized
        // text, e.g. {"a":1}.
        p.s = j.is_string() ? j.get<std::string>() : j.dump();
        text = &p.s;
        break;
      }
      case base::Value::Kind::Custom:
        p.s = a.as_custom() ? a.as_custom()->String() : "";
        text = &p.s;
        break;
    }
    if (text) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = text->size();
      b.length_value = text->size();
      // length points at the bind's own length_value, so it stays valid as long as the bind does.
      b.length = &b.length_value;
    }
  }
}

// Result buffers of one column, reused from one execution to the next.
struct Out {
  // The buffer starts at 256 bytes and is never grown; ReadStmt fetches longer values separately.
  std::vector<char> buf = std::vector<char>(256);
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  // Set for date/time columns when parse_time is on; the column is then bound to time instead of
  // buf.
  bool temporal = false;
};

}  // namespace

// Builds the date-time text and normalizes it through base parsing into RFC 3339 with nanoseconds:
// parsed as UTC with a Z suffix when utc, otherwise as local time. The all-zero date maps to the
// zero base::Time. micros is reduced modulo one million to keep the fraction at six digits.
std::string FormatTime(int year, int month, int day, int hour, int minute, int second, unsigned long micros, bool utc) {
  if (year == 0 && month == 0 && day == 0) return base::FormatRFC3339Nano(base::Time{});  // the zero date
  char buf[64];
  std::snprintf(buf, sizeof buf, utc ? "%04d-%02d-%02dT%02d:%02d:%02d.%06luZ" : "%04d-%02d-%02d %02d:%02d:%02d.%06lu",
                year, month, day, hour, minute, second, micros % 1000000);
  std::optional<base::Time> t = utc ? base::ParseRFC3339(buf) : base::ParseLocalDateTime(buf);
  if (!t) return buf;  // not a valid date (the server lets some through): the text as it came
  return base::FormatRFC3339Nano(*t);
}

// Parses the server's text form of a date/time: up to six digit runs, each followed by one
// separator, then an optional fraction after '.'. "2024-01-02 03:04:05.12" gives 2024,1,2,3,4,5
// and micros 120000; "2024-01-02" leaves the time fields at zero.
std::string ConvertTimeText(std::string_view text, bool utc) {
  int f[6] = {0, 0, 0, 0, 0, 0};
  unsigned long micros = 0;
  // Fields are separated by single non-digits: "2024-01-02 03:04:05.123456".
  size_t i = 0;
  for (int k = 0; k < 6 && i < text.size(); ++k) {
    size_t start = i;
    int v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    if (i == start) return std::string(text);  // not a date the server writes: keep the text
    f[k] = v;
    // The sixth field keeps the character after it, so the '.' check below can see it.
    if (k < 5) {
      if (i < text.size()) ++i;
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits beyond the sixth are read but dropped, truncating to microseconds.
      if (digits < 6) micros = micros * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    // Scales a short fraction: ".12" reads as 12, then becomes 120000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  return FormatTime(f[0], f[1], f[2], f[3], f[4], f[5], micros, utc);
}

// Renders the zone for SET time_zone as ±HH:MM: "+00:00" for UTC, otherwise the local offset at
// the time of the call, e.g. tm_gmtoff 19800 gives "+05:30" and -12600 gives "-03:30".
std::string SessionZone(bool utc) {
  if (utc) return "+00:00";
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  long off = t.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

// One cached statement: its SQL text, which the stmts_ key views, the client handle, and parameter
// and result buffers reused across executions.
struct Conn::Prepared {
  std::string sql;
  MYSQL_STMT* st = nullptr;
  std::vector<MYSQL_BIND> params;
  std::vector<Param> store;
  std::vector<Out> out;
  std::vector<MYSQL_BIND> results;
};

Conn::Conn(const Settings& s) : s_(s) {}

// Cached statements are closed before the connection they belong to.
Conn::~Conn() {
  for (auto& p : lru_) mysql_stmt_close(p.st);
  if (m_) mysql_close(m_);
}

// Connects or raises; timeouts of zero are not set, so the client's own defaults apply.
std::unique_ptr<Conn> Conn::Open(const Settings& s) {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  std::unique_ptr<Conn> c(new Conn(s));
  c->m_ = mysql_init(nullptr);
  if (!c->m_) RaiseMySQL(CR_OUT_OF_MEMORY, "HY000", "out of memory");
  unsigned proto = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the socket file
  mysql_optionsv(c->m_, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(c->m_, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
  if (s.connect_timeout) mysql_optionsv(c->m_, MYSQL_OPT_CONNECT_TIMEOUT, &s.connect_timeout);
  if (s.read_timeout) mysql_optionsv(c->m_, MYSQL_OPT_READ_TIMEOUT, &s.read_timeout);
  if (s.write_timeout) mysql_optionsv(c->m_, MYSQL_OPT_WRITE_TIMEOUT, &s.write_timeout);
  if (!mysql_real_connect(c->m_, s.host.c_str(), s.user.c_str(), s.pass.empty() ? nullptr : s.pass.c_str(),
                          s.db.empty() ? nullptr : s.db.c_str(), s.port, nullptr, 0)) {
    c->Fail();
  }
  // A fixed session zone, so that times written by the server and read back agree with the
  // zone the rows are rendered in. The text is built here from digits only.
  std::string setup = "SET time_zone = '" + SessionZone(s.utc) + "'";
  // With a collation, the same SET statement also sets the connection's character set and
  // collation.
  if (!s.collation.empty()) setup += ", NAMES " + s.charset + " COLLATE " + s.collation;
  c->Exec(setup, {});
  for (const auto& [name, value] : s.session_vars) c->SetSession(name, value);
  c->created = c->returned = Clock::now();
  return c;
}

// The value counts as numeric only if all of it parses as a base-10 long long without overflow:
// "42" binds as the integer 42, while "42ms", an empty value or one past the long long range binds
// as text.
void Conn::SetSession(const std::string& name, const std::string& value) {
  // The value is bound; numbers go as numbers, since numeric variables refuse texts.
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(value.c_str(), &end, 10);
  bool numeric = !value.empty() && end && *end == '\0' && errno == 0;
  Exec("SET SESSION " + name + " = ?", {numeric ? Arg(n) : Arg(value)});
}

void Conn::Fail() {
  unsigned n = mysql_errno(m_);
  if (IsConnectionFailure(n)) bad = true;
  RaiseMySQL(n, mysql_sqlstate(m_), mysql_error(m_));
}

// The error texts are copied before Forget closes the statement, because p refers to cache storage
// freed there. Forgetting makes the next use prepare the statement again.
void Conn::FailStmt(Prepared& p) {
  unsigned n = mysql_stmt_errno(p.st);
  std::string state = mysql_stmt_sqlstate(p.st);
  std::string msg = mysql_stmt_error(p.st);
  if (n == 0) {  // some failures are kept on the connection only
    n = mysql_errno(m_);
    state = mysql_sqlstate(m_);
    msg = mysql_error(m_);
  }
  if (IsConnectionFailure(n)) bad = true;
  Forget(p.sql);
  RaiseMySQL(n, state.c_str(), msg.c_str());
}

bool Conn::Alive() const {
  if (!m_ || bad) return false;
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m_));
  p.events = POLLIN;
  // A zero timeout makes poll return at once.
  int r = ::poll(&p, 1, 0);
  // Nothing to read is the only good state of an idle connection: readable means the
  // server closed it (or sent something nobody asked for).
  return r == 0;
}

// Returns the cached statement for sql, moving it to the front of lru_, or prepares a new one. The
// stmts_ keys are string_views into each entry's own sql; they stay valid because lru_ is a list
// and splice and emplace move no nodes.
Conn::Prepared& Conn::Statement(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  // Eviction happens before preparing, so the cache never exceeds the cap; the key is erased while
  // its text still exists.
  if (lru_.size() >= kMaxStatements) {
    mysql_stmt_close(lru_.back().st);
    stmts_.erase(std::string_view(lru_.back().sql));
    lru_.pop_back();
  }
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) Fail();
  // On a prepare failure the handle is closed before raising, and nothing is cached.
  if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
    unsigned n = mysql_stmt_errno(st);
    std::string state = mysql_stmt_sqlstate(st);
    std::string msg = mysql_stmt_error(st);
    mysql_stmt_close(st);
    if (IsConnectionFailure(n)) bad = true;
    RaiseMySQL(n, state.c_str(), msg.c_str());
  }
  lru_.emplace_front();
  lru_.front().sql = std::string(sql);
  lru_.front().st = st;
  stmts_.emplace(std::string_view(lru_.front().sql), lru_.begin());
  return lru_.front();
}

// An unknown sql does nothing; the map entry is erased before the list node that owns its key
// text.
void Conn::Forget(std::string_view sql) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) return;
  auto li = it->second;
  mysql_stmt_close(li->st);
  stmts_.erase(it);
  lru_.erase(li);
}

// Checks the argument count against the statement's placeholders: two '?' with three arguments
// raises "sql: expected 2 arguments, got 3".
void Conn::Run(Prepared& p, const Args& args) {
  unsigned want = mysql_stmt_param_count(p.st);
  if (want != args.size()) {
    guardo::Raise(base::NewError("sql: expected " + std::to_string(want) + " arguments, got " +
                                 std::to_string(args.size())));
  }
  BindParams(args, p.params, p.store);
  if (mysql_stmt_bind_param(p.st, p.params.data()) || mysql_stmt_execute(p.st)) FailStmt(p);
}

// Frees every further result set; next_result returns 0 when another set follows, -1 when there is
// none and a positive value on error.
void Conn::DrainStmt(Prepared& p) {
  while (mysql_stmt_more_results(p.st)) {
    int n = mysql_stmt_next_result(p.st);
    if (n > 0) FailStmt(p);
    if (n < 0) break;
    mysql_stmt_free_result(p.st);
  }
}

// Prepares and caches sql without running it, so prepare errors are raised here.
void Conn::Prepare(std::string_view sql) { Statement(sql); }

void Conn::DrainText() {
  while (mysql_more_results(m_)) {
    int r = mysql_next_result(m_);
    if (r > 0) Fail();
    if (r < 0) break;
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
  }
}

// Runs SQL whose rows the caller does not want: any result set is stored and discarded. Affected
// rows and insert id come from the first result, before draining.
Result Conn::Exec(std::string_view sql, const Args& args, bool prepared) {
  Result r;
  if (args.empty() && !prepared) {
    if (mysql_real_query(m_, sql.data(), sql.size())) Fail();
    if (MYSQL_RES* res = mysql_store_result(m_)) {
      mysql_free_result(res);
    } else if (mysql_field_count(m_) != 0) {
      Fail();
    }
    r.rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
    r.last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
    DrainText();
    return r;
  }
  // prepared forces the statement path even with no arguments.
  Prepared& p = Statement(sql);
  Run(p, args);
  if (mysql_stmt_field_count(p.st) != 0) {
    if (mysql_stmt_store_result(p.st)) FailStmt(p);
    mysql_stmt_free_result(p.st);
  }
  r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(p.st));
  r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(p.st));
  DrainStmt(p);
  return r;
}

// Reads a whole text-protocol result into memory. Cells stay default for SQL NULL; others hold the
// bytes as sent, or ConvertTimeText's form for date/time columns when parse_time is on.
Rows Conn::ReadText() {
  MYSQL_RES* res = mysql_store_result(m_);
  if (!res) {
    // No result set: an empty Rows when the statement has none, a raise when storing it failed.
    if (mysql_field_count(m_) != 0) Fail();
    DrainText();
    return Rows();
  }
  unsigned nf = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> cols;
  std::vector<bool> temporal;
  cols.reserve(nf);
  for (unsigned k = 0; k < nf; ++k) {
    cols.emplace_back(fields[k].name, fields[k].name_length);
    temporal.push_back(s_.parse_time && IsTemporal(fields[k].type));
  }
  std::vector<std::vector<Rows::Cell>> rows;
  rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    std::vector<Rows::Cell> cells(nf);
    for (unsigned k = 0; k < nf; ++k) {
      if (!row[k]) continue;
      std::string_view v(row[k], len[k]);
      cells[k] = temporal[k] ? ConvertTimeText(v, s_.utc) : std::string(v);
    }
    rows.push_back(std::move(cells));
  }
  mysql_free_result(res);
  DrainText();
  return Rows(std::move(cols), std::move(rows));
}

// Reads a prepared statement's rows through per-column binds kept in p, so the buffers are reused
// between executions.
Rows Conn::ReadStmt(Prepared& p) {
  MYSQL_STMT* st = p.st;
  unsigned nf = mysql_stmt_field_count(st);
  if (nf == 0) return Rows();
  // The statement's own field list: current after every execution.
  MYSQL_FIELD* fields = st->fields;
  if (!fields) FailStmt(p);
  p.out.resize(nf);
  p.results.assign(nf, MYSQL_BIND{});
  std::vector<std::string> cols;
  cols.reserve(nf);
  for (unsigned k = 0; k < nf; ++k) {
    cols.emplace_back(fields[k].name, fields[k].name_length);
    Out& o = p.out[k];
    MYSQL_BIND& b = p.results[k];
    o.temporal = s_.parse_time && IsTemporal(fields[k].type);
    if (o.temporal) {
      // Date/time columns come back as MYSQL_TIME for FormatTime; all others as text into buf.
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &o.time;
      b.buffer_length = sizeof o.time;
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = o.buf.data();
      b.buffer_length = o.buf.size();
    }
    b.length = &o.length;
    b.is_null = &o.is_null;
    b.error = &o.error;
  }
  // Rows are read straight off the connection; a failure half-way leaves it out of step.
  auto fail = [&]() {
    bad = true;
    FailStmt(p);
  };
  if (mysql_stmt_bind_result(st, p.results.data())) fail();
  std::vector<std::vector<Rows::Cell>> rows;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error; MYSQL_DATA_TRUNCATED falls through, and the length check below catches
    // truncated text columns.
    if (rc == 1) fail();
    std::vector<Rows::Cell> cells(nf);
    for (unsigned k = 0; k < nf; ++k) {
      Out& o = p.out[k];
      if (o.is_null) continue;
      if (o.temporal) {
        const MYSQL_TIME& t = o.time;
        cells[k] = FormatTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part, s_.utc);
      } else if (o.length <= o.buf.size()) {
        cells[k] = std::string(o.buf.data(), o.length);
      } else {  // longer than the buffer: fetch the whole value
        std::string v(o.length, '\0');
        MYSQL_BIND b{};
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.data();
        b.buffer_length = v.size();
        b.length = &len;
        // Fetches column k again from offset 0 into a buffer sized to its full length.
        if (mysql_stmt_fetch_column(st, &b, k, 0)) fail();
        v.resize(std::min<size_t>(len, v.size()));
        cells[k] = std::move(v);
      }
    }
    rows.push_back(std::move(cells));
  }
  mysql_stmt_free_result(st);
  DrainStmt(p);
  return Rows(std::move(cols), std::move(rows));
}

// Makes the same text-or-prepared choice as Exec but returns the rows.
Rows Conn::Query(std::string_view sql, const Args& args, bool prepared) {
  if (args.empty() && !prepared) {
    if (mysql_real_query(m_, sql.data(), sql.size())) Fail();
    return ReadText();
  }
  Prepared& p = Statement(sql);
  Run(p, args);
  return ReadStmt(p);
}

}  // namespace sqlino::detail
