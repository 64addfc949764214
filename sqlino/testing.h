#pragma once
// For tests against a real server: the DSN from KORVANE_TEST_DSN and a database of one's own.
#include <memory>
#include <optional>
#include <string>

#include "sqlino/sqlino.h"

namespace sqlino::testing {

// The server named by KORVANE_TEST_DSN ("root@tcp(127.0.0.1:PORT)/"), nullopt when unset.
std::optional<DSN> TestDSN();

// A fresh database for one test: created empty at construction (a leftover of the same name is
// dropped first) and dropped at destruction. The name is made of letters, digits and "_".
class TempDatabase {
 public:
  explicit TempDatabase(const std::string& name);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The server's DSN with this database selected.
  DSN dsn() const;
  // A new pool on this database.
  std::shared_ptr<DB> Open() const;

 private:
  DSN server_;
  std::string name_;
};

}  // namespace sqlino::testing
