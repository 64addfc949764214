/*
 * Implements the library's calls: MySQL error inspection, masked secret arguments, Record
 * accessors over text cells, JSON output, in-memory Rows with typed Scan conversion, and DB, Tx
 * and Stmt. Every DB call leases a connection from detail::Pool for one statement, and the lease
 * gives it back when it goes out of scope. A Tx keeps its lease from START TRANSACTION until
 * Commit, Rollback or destruction. A Stmt holds only its SQL text and runs it on its transaction's
 * lease or on a fresh one. The free Exec, Query and Prepare wrappers log the SQL and arguments of
 * a failing statement and rethrow. FetchRow always closes the rows it reads.
 */
#include "sqlino/sqlino.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "sqlino/conn.h"

namespace sqlino {

// ---------------------------------------------------------------------------------------------
// Errors

std::string MySQLError::Error() const {
  // The SQLSTATE part in parentheses is left out when the error carries none.
  if (sqlstate_.empty()) return "Error " + std::to_string(number_) + ": " + message_;
  return "Error " + std::to_string(number_) + " (" + sqlstate_ + "): " + message_;
}

unsigned ErrorNumber(const base::Error& err) {
  // A null error or one that is not a MySQLError gives 0, which matches none of the numbers tested
  // below.
  auto* e = dynamic_cast<const MySQLError*>(err.get());
  return e ? e->Number() : 0;
}

bool IsDuplicate(const base::Error& err) { return ErrorNumber(err) == 1062; }

bool IsLockConflict(const base::Error& err) {
  const unsigned n = ErrorNumber(err);
  return n == 1213 || n == 1205;
}

const base::Error ErrNoRows = base::NewError("sql: no rows in result set");

// Compares identity with the shared ErrNoRows object, so a different error with the same text does
// not count.
bool IsNoRows(const base::Error& err) { return err && err == ErrNoRows; }

// ---------------------------------------------------------------------------------------------
// Secret arguments

namespace {

// Wraps an argument so that formatting shows only a mask, while TypeName still reports the wrapped
// value's type for the ARG log lines.
class SecretValue : public base::Formattable {
 public:
  explicit SecretValue(Arg v) : v_(std::move(v)) {}
  std::string String() const override { return "******"; }
  std::string TypeName() const override { return v_.type_name(); }
  const Arg& value() const { return v_; }

 private:
  Arg v_;
};

}  // namespace

Arg Secret(Arg value) {
  std::string type = value.type_name();
  // The custom value is named with the original type name, taken before the value is moved into
  // the wrapper.
  return Arg(std::shared_ptr<const base::Formattable>(std::make_shared<SecretValue>(std::move(value)))).Named(type);
}

// The returned reference points into the secret held by a, so it is valid only while a lives. A
// non-secret argument is returned as it is.
const Arg& Unwrap(const Arg& a) {
  if (a.kind() == base::Value::Kind::Custom) {
    if (auto* s = dynamic_cast<const SecretValue*>(a.as_custom().get())) return s->value();
  }
  return a;
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

// Decimal digits with an optional sign; the magnitude saturates just above the 64-bit range.
bool ParseDecimal(std::string_view s, bool& neg, unsigned __int128& v) {
  neg = false;
  v = 0;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v <= static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max())) v = v * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg;
  unsigned __int128 v;
  if (!ParseDecimal(s, neg, v)) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  // A magnitude of exactly INT64_MAX + 1 is negated in 128 bits and fits, so
  // "-9223372036854775808" gives INT64_MIN. Anything larger saturates to INT64_MIN.
  if (neg) return v > kMax + 1 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(-static_cast<__int128>(v));
  return v > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  bool neg;
  unsigned __int128 v;
  if (!ParseDecimal(s, neg, v)) return std::nullopt;
  // Any negative text, "-0" included, reads as 0.
  if (neg) return 0;
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

}  // namespace

const nlohmann::ordered_json* Record::Find(std::string_view name) const {
  auto it = cols_.find(name);
  return it == cols_.end() ? nullptr : &it->second;
}

nlohmann::ordered_json& Record::operator[](std::string_view name) {
  auto it = cols_.find(name);
  // Asking for an absent column inserts it as null, so writing through the result creates the
  // column.
  if (it == cols_.end()) it = cols_.emplace(std::string(name), nullptr).first;
  return it->second;
}

const std::string* Record::Text(std::string_view name) const {
  const auto* v = Find(name);
  if (!v || v->is_null()) return nullptr;
  // A value a program put in as non-text, such as a number, raises instead of being converted. A
  // missing or null column yields nullptr.
  if (!v->is_string()) {
    guardo::Raise(base::NewError("sqlino: column '" + std::string(name) + "' holds " + std::string(v->type_name()) +
                                 ", not a text"));
  }
  return v->get_ptr<const std::string*>();
}

std::string Record::Str(std::string_view name) const {
  const std::string* s = Text(name);
  return s ? *s : std::string();
}

int64_t Record::Int(std::string_view name) const {
  const std::string* s = Text(name);
  if (!s) return 0;
  // Unparsable text reads as 0, so a stored "0" and junk look the same here.
  return ParseInt(*s).value_or(0);
}

uint64_t Record::Uint(std::string_view name) const {
  const std::string* s = Text(name);
  if (!s) return 0;
  return ParseUint(*s).value_or(0);
}

sqlino::Time Record::Time(std::string_view name) const {
  const std::string* s = Text(name);
  if (!s) return sqlino::Time{};
  // A text that fails RFC 3339 parsing yields the zero time.
  return base::ParseRFC3339(*s).value_or(sqlino::Time{});
}

nlohmann::ordered_json Record::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cols_) j[k] = v;  // the map keeps the keys in ascending byte order
  return j;
}

void to_json(nlohmann::ordered_json& j, const Record& r) { j = r.ToJson(); }

nlohmann::ordered_json ToJson(const Records& recs) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : recs) j.push_back(r.ToJson());
  return j;
}

namespace {
base::json::WriteOptions SortedKeys() {
  base::json::WriteOptions o;
  o.sort_keys = true;  // values a program put into a record may be maps: sorted as well
  return o;
}
}  // namespace

std::string Record::MarshalJSON() const { return base::json::Marshal(ToJson(), SortedKeys()); }

std::string MarshalJSON(const Records& recs) { return base::json::Marshal(ToJson(recs), SortedKeys()); }

// A null record marshals as "{}", matching an empty record.
std::string MarshalJSON(const Record* rec) { return rec ? rec->MarshalJSON() : "{}"; }

// ---------------------------------------------------------------------------------------------
// Rows and scanning

bool Rows::Next() {
  // next_ counts the rows handed out. After a true return, the current row is rows_[next_ - 1].
  if (closed_ || next_ >= rows_.size()) return false;
  ++next_;
  return true;
}

const std::vector<Rows::Cell>& Rows::Current() const {
  // Valid only after a Next that returned true and before Close.
  if (closed_ || next_ == 0 || next_ > rows_.size()) guardo::Raise(base::NewError("sql: Scan called without calling Next"));
  return rows_[next_ - 1];
}

void Rows::Close() {
  closed_ = true;
  // Frees the cell storage as well. Since closed_ is set, Next returns false from then on.
  rows_.clear();
  rows_.shrink_to_fit();
}

namespace detail {

void Raise(base::Error err) { guardo::Raise(std::move(err)); }

void ScanError(size_t index, const std::string& column, const std::string& what) {
  guardo::Raise(base::NewError("sql: Scan error on column index " + std::to_string(index) + ", name \"" + column +
                               "\": " + what));
}

void ScanCountMismatch(size_t expected, size_t got) {
  guardo::Raise(base::NewError("sql: expected " + std::to_string(expected) + " destination arguments in Scan, not " +
                               std::to_string(got)));
}

namespace {
const std::string& NotNull(const Rows::Cell& c, size_t i, const std::string& col, const char* type) {
  if (!c) ScanError(i, col, std::string("converting NULL to ") + type + " is unsupported");
  return *c;
}

template <class T>
T ParseNumber(const std::string& s, size_t i, const std::string& col, const char* type) {
  T v{};
  // from_chars must consume the whole text. Trailing characters, a leading '+' or an out-of-range
  // value all give the same invalid-syntax scan error.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    ScanError(i, col, "converting driver.Value type string (\"" + s + "\") to a " + type + ": invalid syntax");
  }
  return v;
}
}  // namespace

void ScanCell(const Rows::Cell& c, std::string& d, size_t i, const std::string& col) { d = NotNull(c, i, col, "string"); }
// NULL becomes nullopt here instead of raising, unlike the plain string overload.
void ScanCell(const Rows::Cell& c, std::optional<std::string>& d, size_t, const std::string&) { d = c; }
void ScanCell(const Rows::Cell& c, int64_t& d, size_t i, const std::string& col) {
  d = ParseNumber<int64_t>(NotNull(c, i, col, "int64"), i, col, "int64");
}
void ScanCell(const Rows::Cell& c, uint64_t& d, size_t i, const std::string& col) {
  d = ParseNumber<uint64_t>(NotNull(c, i, col, "uint64"), i, col, "uint64");
}
void ScanCell(const Rows::Cell& c, int& d, size_t i, const std::string& col) {
  d = ParseNumber<int>(NotNull(c, i, col, "int"), i, col, "int");
}
void ScanCell(const Rows::Cell& c, unsigned& d, size_t i, const std::string& col) {
  d = ParseNumber<unsigned>(NotNull(c, i, col, "uint"), i, col, "uint");
}
void ScanCell(const Rows::Cell& c, double& d, size_t i, const std::string& col) {
  d = ParseNumber<double>(NotNull(c, i, col, "float64"), i, col, "float64");
}
void ScanCell(const Rows::Cell& c, bool& d, size_t i, const std::string& col) {
  const std::string& s = NotNull(c, i, col, "bool");
  // Only these six spellings each of true and false are accepted. Anything else, including "yes"
  // or " 1", raises.
  if (s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "t" || s == "T") {
    d = true;
  } else if (s == "0" || s == "false" || s == "FALSE" || s == "False" || s == "f" || s == "F") {
    d = false;
  } else {
    ScanError(i, col, "sql/driver: couldn't convert \"" + s + "\" into type bool");
  }
}
void ScanCell(const Rows::Cell& c, std::optional<int64_t>& d, size_t i, const std::string& col) {
  // NULL clears the optional. Any other text goes through the int64 rules, so junk still raises.
  if (!c) {
    d.reset();
    return;
  }
  int64_t v = 0;
  ScanCell(c, v, i, col);
  d = v;
}
void ScanCell(const Rows::Cell& c, Time& d, size_t i, const std::string& col) {
  const std::string& s = NotNull(c, i, col, "time");
  auto t = base::ParseRFC3339(s);
  if (!t) ScanError(i, col, "unsupported Scan, storing driver.Value type string into type time");
  d = *t;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The pool, transactions and statements

DB::DB(std::unique_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() = default;

Result DB::Exec(std::string_view sql, const Args& args) {
  // The lease returns the connection when this call ends, whether the statement succeeds or
  // throws.
  detail::Lease l(*pool_, pool_->Acquire());
  return l->Exec(sql, args);
}

Rows DB::Query(std::string_view sql, const Args& args) {
  detail::Lease l(*pool_, pool_->Acquire());
  return l->Query(sql, args);
}

Stmt DB::Prepare(std::string_view sql) {
  {
    // The statement is prepared once on a leased connection, which is then given back. The Stmt
    // keeps only the SQL text and leases again for each run.
    detail::Lease l(*pool_, pool_->Acquire());
    l->Prepare(sql);
  }
  return Stmt(shared_from_this(), nullptr, std::string(sql));
}

std::unique_ptr<Tx> DB::BeginTx() {
  // If START TRANSACTION throws, the lease is destroyed and the connection goes back before any Tx
  // exists.
  auto lease = std::make_unique<detail::Lease>(*pool_, pool_->Acquire());
  (*lease)->Exec("START TRANSACTION", {});
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(lease)));
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) { pool_->SetLifetime(d); }
void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
void DB::SetConnMaxIdleTime(std::chrono::nanoseconds d) { pool_->SetIdleTime(d); }
void DB::SetMaxWait(std::chrono::nanoseconds d) { pool_->SetMaxWait(d); }
DB::Stats DB::GetStats() const { return pool_->GetStats(); }
void DB::Close() { pool_->Close(); }

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<detail::Lease> lease) : db_(std::move(db)), lease_(std::move(lease)) {}

// An unfinished transaction is rolled back. Errors are swallowed because a destructor must not
// throw.
Tx::~Tx() {
  if (lease_) {
    try {
      Finish(false);
    } catch (...) {
    }
  }
}

detail::Lease& Tx::Held() {
  if (!lease_) guardo::Raise(base::NewError("sql: transaction has already been committed or rolled back"));
  return *lease_;
}

Result Tx::Exec(std::string_view sql, const Args& args) { return Held()->Exec(sql, args); }
Rows Tx::Query(std::string_view sql, const Args& args) { return Held()->Query(sql, args); }

Stmt Tx::Prepare(std::string_view sql) {
  Held()->Prepare(sql);
  return Stmt(db_, this, std::string(sql));
}

void Tx::Finish(bool commit) {
  // Held raises on a second Commit or Rollback. The lease is moved out before COMMIT or ROLLBACK
  // runs, so even if that statement throws, the Tx counts as finished and the connection is
  // returned when done goes out of scope.
  detail::Lease& l = Held();
  std::unique_ptr<detail::Lease> done = std::move(lease_);  // the connection goes back in any case
  (void)l;
  (*done)->Exec(commit ? "COMMIT" : "ROLLBACK", {});
}

void Tx::Commit() { Finish(true); }
void Tx::Rollback() { Finish(false); }

detail::Lease* Stmt::TxLease() {
  if (!tx_) return nullptr;
  // tx_alive_ shows whether the Tx object still exists, so tx_ is never used after it is
  // destroyed. Held then raises if the Tx was already finished.
  if (tx_alive_.expired()) guardo::Raise(base::NewError("sql: transaction has already been committed or rolled back"));
  return &tx_->Held();
}

Result Stmt::Exec(const Args& args) {
  if (detail::Lease* l = TxLease()) return (*l)->Exec(sql_, args, true);
  detail::Lease l(*db_->pool_, db_->pool_->Acquire());
  return l->Exec(sql_, args, true);
}

Rows Stmt::Query(const Args& args) {
  if (detail::Lease* l = TxLease()) return (*l)->Query(sql_, args, true);
  detail::Lease l(*db_->pool_, db_->pool_->Acquire());
  return l->Query(sql_, args, true);
}

// ---------------------------------------------------------------------------------------------
// Logged statements

namespace {

// Must run inside a catch handler, since it reads the active exception. The original exception is
// rethrown unchanged, so callers see the same type.
[[noreturn]] void LogAndRaise(std::string_view sql, const Args& args) {
  std::exception_ptr ex = std::current_exception();
  base::Error err;
  try {
    std::rethrow_exception(ex);
  } catch (const guardo::Panic& p) {
    err = p.error();
  } catch (const std::exception& e) {
    err = base::NewError(e.what());
  }
  guardo::Log("[sqlino] ERR: %s", err ? err->Error() : std::string("<nil>"));
  guardo::Log("[sqlino] SQL: %s", std::string(sql));
  for (size_t i = 0; i < args.size(); ++i) {
    // A Secret prints as its mask under %v and keeps the wrapped value's type name.
    guardo::Log("[sqlino]   ARG%d (%T): %v", static_cast<int64_t>(i), args[i], args[i]);
  }
  std::rethrow_exception(ex);
}

template <class F>
auto Logged(std::string_view sql, const Args& args, F&& run) -> decltype(run()) {
  // Only std::exception and its subclasses are logged. Anything else passes through without a log.
  try {
    return run();
  } catch (const std::exception&) {  // guardo::Panic included
    LogAndRaise(sql, args);
  }
}

}  // namespace

Result Exec(Operator& op, std::string_view sql, const Args& args) {
  return Logged(sql, args, [&] { return op.Exec(sql, args); });
}

Rows Query(Operator& op, std::string_view sql, const Args& args) {
  return Logged(sql, args, [&] { return op.Query(sql, args); });
}

Stmt Prepare(Operator& op, std::string_view sql) {
  return Logged(sql, {}, [&] { return op.Prepare(sql); });
}

// ---------------------------------------------------------------------------------------------
// Reading row sets

void FetchRow(Rows& rows, const std::function<bool(const Record&)>& visit) {
  // Closes the rows on every way out: after the last row, when the visitor returns false, or when
  // the visitor throws.
  struct Closer {
    Rows& r;
    ~Closer() { r.Close(); }
  } closer{rows};
  const auto& cols = rows.Columns();
  while (rows.Next()) {
    const auto& cells = rows.Current();
    // Each row gets a fresh Record, so columns from one row never carry into the next.
    Record rec;
    for (size_t i = 0; i < cols.size(); ++i) {
      // A later column of the same name wins.
      rec[cols[i]] = cells[i] ? nlohmann::ordered_json(*cells[i]) : nlohmann::ordered_json(nullptr);
    }
    if (!visit(rec)) break;
  }
}

void FetchRow(Rows&& rows, const std::function<bool(const Record&)>& visit) { FetchRow(rows, visit); }

Records FetchRows(Rows& rows) {
  Records out;
  FetchRow(rows, [&](const Record& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

Records FetchRows(Rows&& rows) { return FetchRows(rows); }

// ---------------------------------------------------------------------------------------------
// Schema files

namespace {
std::vector<std::string_view> PathParts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      // Empty segments are dropped, so "a//b/" gives {"a", "b"}.
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
}  // namespace

std::vector<const Folder::value_type*> Walk(const Folder& folder) {
  std::vector<std::pair<std::vector<std::string_view>, const Folder::value_type*>> keyed;
  for (const auto& f : folder) keyed.emplace_back(PathParts(f.first), &f);
  // Sorting by path parts puts a folder's files right after its name. For example, "a/z" comes
  // before "a.sql" because "a" < "a.sql", though a byte sort of the whole paths would put '.'
  // before '/'. stable_sort keeps the folder order for paths with equal parts, such as "a/b" and
  // "a//b".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Folder::value_type*> out;
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Error InitTables(DB& db, const Folder& folder) {
  base::Error err;
  guardo::Catch(
      [&] {
        // All files run in one transaction in Walk order. The first statement that raises ends the
        // loop, and its error is captured into err.
        Begin(db, [&](Tx& tx) {
          for (const auto* f : Walk(folder)) {
            guardo::Log("sqlino: init table '%s'", std::string(BaseName(f->first)));
            Exec(tx, f->second);
          }
        });
      },
      &err);
  // A null error means every file ran.
  return err;
}

}  // namespace sqlino
