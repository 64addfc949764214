/*
 * Turns a DSN into driver connection text and into a pooled database handle, and reads a DSN from
 * text or JSON. ParseDSN splits "user:pass@tcp(host:port)/name?k=v&..." into the DSN fields, and
 * String writes them back for the mysql or postgres driver, filling in defaults. Connect runs
 * String to validate, then maps each argument into detail::Settings. Any argument it does not know
 * becomes a session variable, which CheckSessionArgs tries on one live connection before the Pool
 * is built. The from_json overloads reset their target first, so keys that are absent or null keep
 * the defaults.
 */
#include <cmath>
#include <limits>

#include "base/http/url.h"
#include "base/timefmt.h"
#include "sqlino/conn.h"
#include "sqlino/sqlino.h"

namespace sqlino {

namespace {

// Accepts only a non-empty run of ASCII letters, digits and underscores: "utf8mb4" passes, while
// "utf8-mb4" and "" fail.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only these exact spellings count as loopback; such a host may leave the user empty.
bool IsLoopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

base::Error DSNError(std::string text) { return base::NewError("invalid DSN: " + text); }

// Rounds up so that a sub-second timeout does not become 0, which means the client's default. For
// example, 1500ms gives 2, 1ns gives 1, and zero or negative gives 0.
unsigned Seconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s <= 0 ? 0 : static_cast<unsigned>(s);
}

// An argument the server does not take as a session variable ("tls=true", say) would fail
// every connection of the pool: try them on one connection now. A server that cannot be
// reached is no refusal of the arguments; the pool reports it when it connects.
base::Error CheckSessionArgs(const detail::Settings& s) {
  // With no session variables there is nothing to try, so no connection is opened.
  if (s.session_vars.empty()) return nullptr;
  // The connection is opened without the variables so that each one is tried on its own and a
  // refusal names its argument.
  detail::Settings plain = s;
  plain.session_vars.clear();
  std::unique_ptr<detail::Conn> c;
  try {
    c = detail::Conn::Open(plain);
  } catch (const guardo::Panic&) {
    return nullptr;
  }
  // Variables are tried in DSN order, and the first refusal ends the check; c is closed when the
  // function returns.
  for (const auto& [name, value] : s.session_vars) {
    try {
      c->SetSession(name, value);
    } catch (const guardo::Panic& p) {
      return DSNError("argument '" + name + "=" + value + "': " + p.error()->Error());
    }
  }
  return nullptr;
}

}  // namespace

// Not const: default arguments are added to Args with try_emplace, so values the caller set win
// and the defaults remain in the DSN afterwards.
std::pair<std::string, base::Error> DSN::String(std::string_view driver) {
  std::string host = Host.empty() ? "127.0.0.1" : Host;
  // Only a loopback host may leave the user empty; the user then defaults to root for mysql or
  // postgres for postgres.
  if (User.empty() && !IsLoopback(host)) return {"", DSNError("missing 'user'")};
  if (driver == "mysql") {
    Args.try_emplace("loc", "Local");
    Args.try_emplace("parseTime", "true");
    std::string account = User.empty() ? "root" : User;
    if (!Pass.empty()) account += ":" + Pass;
    // A host holding a colon is an IPv6 literal and gets brackets: "::1" with port 0 becomes
    // "[::1]:3306".
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    addr += ":" + std::to_string(Port == 0 ? 3306 : Port);
    std::string out = account + "@tcp(" + addr + ")/" + Name;
    std::string query;
    for (const auto& [k, v] : Args) {
      if (!query.empty()) query += '&';
      // Values are path-escaped, while keys are written as they stand.
      query += k + "=" + base::http::PathEscape(v);
    }
    return {out + "?" + query, nullptr};
  }
  if (driver == "postgres") {
    Args.try_emplace("sslmode", "disable");
    std::string out = "host=" + host + " port=" + std::to_string(Port == 0 ? 5432 : Port) +
                      " user=" + (User.empty() ? std::string("postgres") : User);
    if (!Pass.empty()) out += " password=" + Pass;
    out += " dbname=" + Name;
    for (const auto& [k, v] : Args) out += " " + k + "=" + v;
    return {out, nullptr};
  }
  return {"", DSNError("unknown driver '" + std::string(driver) + "'")};
}

std::pair<std::shared_ptr<DB>, base::Error> DSN::Connect(std::string_view driver) {
  auto [text, err] = String(driver);
  if (err) return {nullptr, err};
  // String runs first, so a bad DSN for either driver is reported before the no-client error.
  if (driver != "mysql") return {nullptr, base::NewError("sqlino: no client for driver '" + std::string(driver) + "'")};

  detail::Settings s;
  s.host = Host.empty() ? "127.0.0.1" : Host;
  s.port = Port == 0 ? 3306 : static_cast<unsigned>(Port);
  s.user = User.empty() ? "root" : User;
  s.pass = Pass;
  s.db = Name;
  // For mysql, String has just added loc and parseTime when missing, so both keys always reach
  // this loop.
  for (const auto& [k, v] : Args) {
    if (k == "loc") {
      if (v == "Local") {
        s.utc = false;
      } else if (v == "UTC") {
        s.utc = true;
      } else {
        return {nullptr, DSNError("unsupported 'loc' value '" + v + "'")};
      }
    } else if (k == "parseTime") {
      if (v == "true" || v == "1") {
        s.parse_time = true;
      } else if (v == "false" || v == "0") {
        s.parse_time = false;
      } else {
        return {nullptr, DSNError("invalid 'parseTime' value '" + v + "'")};
      }
    } else if (k == "timeout" || k == "readTimeout" || k == "writeTimeout") {
      base::Duration d{};
      if (base::Error derr = base::ParseDuration(v, d)) return {nullptr, DSNError("invalid '" + k + "': " + derr->Error())};
      (k == "timeout" ? s.connect_timeout : k == "readTimeout" ? s.read_timeout : s.write_timeout) = Seconds(d);
    } else if (k == "charset") {
      // Only the first name of a comma-separated list is used: "utf8mb4,utf8" sets utf8mb4, and an
      // empty first name fails the check.
      std::string first = v.substr(0, v.find(','));
      if (!IsPlainName(first)) return {nullptr, DSNError("invalid 'charset' value '" + v + "'")};
      s.charset = first;
    } else if (k == "collation") {
      if (!IsPlainName(v)) return {nullptr, DSNError("invalid 'collation' value '" + v + "'")};
      s.collation = v;
    } else {
      // Any other argument is a session variable; the name is checked, the value bound.
      if (!IsPlainName(k)) return {nullptr, DSNError("invalid argument name '" + k + "'")};
      std::string val = v;
      // Removes one pair of surrounding single quotes: "'ANSI'" gives ANSI, while a lone "'" is
      // kept as it is.
      if (val.size() >= 2 && val.front() == '\'' && val.back() == '\'') val = val.substr(1, val.size() - 2);
      s.session_vars.emplace_back(k, val);
    }
  }
  // Runs only after every argument has parsed, so syntax errors are reported without contacting
  // the server.
  if (base::Error err = CheckSessionArgs(s)) return {nullptr, err};
  std::shared_ptr<DB> db(new DB(std::make_unique<detail::Pool>(std::move(s))));
  // Pool limits are applied only when a conn block was given; otherwise the pool keeps its own
  // defaults.
  if (Conn) {
    db->SetConnMaxLifetime(Conn->Lifetime);
    db->SetMaxOpenConns(Conn->MaxOpen);
    db->SetMaxIdleConns(Conn->MaxIdel);
    db->SetConnMaxIdleTime(Conn->IdleTime);
  }
  return {db, nullptr};
}

std::pair<DSN, base::Error> ParseDSN(std::string_view text) {
  DSN d;
  auto bad = [&](std::string why) { return std::pair<DSN, base::Error>{DSN{}, DSNError(why)}; };
  // Text without a slash is rejected; "/app" is the shortest accepted form and leaves the address
  // empty.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("missing the slash separating the database name");
  // Arguments follow the last slash, so they may hold escaped slashes only.
  std::string_view tail = text.substr(slash + 1);
  std::string_view head = text.substr(0, slash);
  size_t q = tail.find('?');
  std::string_view name = tail.substr(0, q);
  // A bad percent-escape in the name rejects the whole DSN.
  if (base::http::PathUnescape(name, d.Name)) return bad("invalid database name");
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      // Empty pieces, as from "a=1&&b=2" or a trailing "&", are skipped.
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return bad("invalid argument '" + std::string(kv) + "'");
      std::string v;
      if (base::http::PathUnescape(kv.substr(eq + 1), v)) return bad("invalid argument '" + std::string(kv) + "'");
      // The key is not unescaped, and a repeated key overwrites the earlier value.
      d.Args[std::string(kv.substr(0, eq))] = std::move(v);
    }
  }
  // The last '@' splits off the account, so the password may hold '@'. The first ':' in the
  // account splits user from password, so the password may hold ':' but the user may not.
  size_t at = head.rfind('@');
  std::string_view net = head;
  if (at != std::string_view::npos) {
    std::string_view account = head.substr(0, at);
    net = head.substr(at + 1);
    size_t colon = account.find(':');
    d.User = std::string(account.substr(0, colon));
    if (colon != std::string_view::npos) d.Pass = std::string(account.substr(colon + 1));
  }
  if (!net.empty()) {
    size_t open = net.find('(');
    if (open == std::string_view::npos || net.back() != ')') return bad("invalid network address '" + std::string(net) + "'");
    if (net.substr(0, open) != "tcp") return bad("only tcp addresses are supported");
    // Takes the text between the parentheses: "tcp(h:1)" gives "h:1".
    std::string_view addr = net.substr(open + 1, net.size() - open - 2);
    std::string_view host = addr, port;
    // A bracketed host may be followed only by ":port": "[::1]:3307" gives ::1 and 3307.
    if (!addr.empty() && addr.front() == '[') {
      size_t close = addr.find(']');
      if (close == std::string_view::npos) return bad("invalid address '" + std::string(addr) + "'");
      host = addr.substr(1, close - 1);
      if (close + 1 < addr.size()) {
        if (addr[close + 1] != ':') return bad("invalid address '" + std::string(addr) + "'");
        port = addr.substr(close + 2);
      }
    } else if (size_t c = addr.rfind(':'); c != std::string_view::npos) {
      // Unbracketed, the last colon splits host from port: "db:3307" gives db and 3307.
      host = addr.substr(0, c);
      port = addr.substr(c + 1);
    }
    d.Host = std::string(host);
    if (!port.empty()) {
      int p = 0;
      for (char ch : port) {
        // Checking before each multiply keeps p small. For "700000", p is already 70000 at the
        // last digit, so it fails here. For "70000", p ends at 70000, and the check after the loop
        // catches it.
        if (ch < '0' || ch > '9' || p > 65535) return bad("invalid port '" + std::string(port) + "'");
        p = p * 10 + (ch - '0');
      }
      if (p > 65535) return bad("invalid port '" + std::string(port) + "'");
      d.Port = p;
    }
  }
  return {d, nullptr};
}

namespace {

std::chrono::nanoseconds DurationOf(const nlohmann::ordered_json& j, const char* key) {
  // An integer is taken as nanoseconds and a string goes through ParseDuration, for example "30s";
  // any other JSON type raises.
  if (j.is_number_integer()) return std::chrono::nanoseconds(j.get<int64_t>());
  if (j.is_string()) {
    base::Duration d{};
    if (base::Error err = base::ParseDuration(j.get<std::string>(), d)) guardo::Raise(err);
    return d;
  }
  guardo::Raise(base::NewError(std::string("cannot decode '") + key + "': expected a duration, got " + j.type_name()));
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, ConnCtrl& c) {
  // A present key of the wrong JSON type throws from get.
  c = ConnCtrl{};
  if (auto it = j.find("life_time"); it != j.end() && !it->is_null()) c.Lifetime = DurationOf(*it, "life_time");
  if (auto it = j.find("max_open"); it != j.end() && !it->is_null()) c.MaxOpen = it->get<int>();
  if (auto it = j.find("max_idle"); it != j.end() && !it->is_null()) c.MaxIdel = it->get<int>();
  if (auto it = j.find("idle_time"); it != j.end() && !it->is_null()) c.IdleTime = DurationOf(*it, "idle_time");
}

void from_json(const nlohmann::ordered_json& j, DSN& d) {
  d = DSN{};
  if (auto it = j.find("host"); it != j.end() && !it->is_null()) d.Host = it->get<std::string>();
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) d.Port = it->get<int>();
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) d.User = it->get<std::string>();
  if (auto it = j.find("pass"); it != j.end() && !it->is_null()) d.Pass = it->get<std::string>();
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) d.Name = it->get<std::string>();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    // Every value under args must be a JSON string, or get throws.
    for (const auto& [k, v] : it->items()) d.Args[k] = v.get<std::string>();
  }
  if (auto it = j.find("conn"); it != j.end() && !it->is_null()) d.Conn = it->get<ConnCtrl>();
}

}  // namespace sqlino
