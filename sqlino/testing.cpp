/*
 * Reads the test server's DSN from KORVANE_TEST_DSN and manages one throwaway database on that
 * server. The constructor cleans the given name, connects to the mysql schema and recreates the
 * database. dsn() and Open() then point at it, and the destructor drops it again.
 */
#include "sqlino/testing.h"

#include <unistd.h>

#include <cstdlib>

namespace sqlino::testing {

std::optional<DSN> TestDSN() {
  const char* env = std::getenv("KORVANE_TEST_DSN");
  // An unset or empty variable gives nullopt; a value that does not parse raises instead of
  // returning.
  if (!env || !*env) return std::nullopt;
  auto [d, err] = ParseDSN(env);
  if (err) guardo::Raise(err);
  return d;
}

TempDatabase::TempDatabase(const std::string& name) {
  auto d = TestDSN();
  if (!d) guardo::Raise(base::NewError("KORVANE_TEST_DSN is not set"));
  server_ = *d;
  // Cleared so server_ addresses the server alone; dsn() puts this database's name back on a copy.
  server_.Name.clear();
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name_ += plain ? c : '_';
  }
  // Example: "my-test" in process 4242 becomes "t_my_test_4242"; only the first 40 cleaned
  // characters are kept, and the pid keeps parallel test processes apart.
  name_ = "t_" + name_.substr(0, 40) + "_" + std::to_string(::getpid());
  DSN s = server_;
  auto [db, err] = s.Connect("mysql");
  if (err) guardo::Raise(err);
  // The name holds only plain characters (built above), so it can stand in the statement.
  db->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  db->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
}

TempDatabase::~TempDatabase() {
  // Failures are swallowed: a failed connect skips the drop, and nothing thrown leaves the
  // destructor.
  try {
    DSN s = server_;
    auto [db, err] = s.Connect("mysql");
    if (!err) db->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (...) {
  }
}

DSN TempDatabase::dsn() const {
  DSN d = server_;
  d.Name = name_;
  return d;
}

std::shared_ptr<DB> TempDatabase::Open() const {
  DSN d = dsn();
  auto [db, err] = d.Connect("mysql");
  if (err) guardo::Raise(err);
  return db;
}

}  // namespace sqlino::testing
