#pragma once
// The operation log: administrative actions recorded in a table and its "_idx" companion. The
// table name is empty in this system, so every submission does nothing.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sqlino/sqlino.h"

namespace basilo {

// One submission of operation records.
struct OpLog {
  std::string OperName;    // oper_name
  std::string ClientAddr;  // cli_addr
  // Each holds "action" and optionally "timestamp" (Unix milliseconds) and further properties.
  std::vector<nlohmann::ordered_json> Recs;
  uint64_t OperID = 0;  // oper_id

  // Stores the records in one transaction, indexing the values under keys; records with an
  // empty "action" are skipped. Failures are rolled back, reported and returned.
  base::Error Submit(sqlino::DB& db, const std::vector<std::string>& keys) const;
};

namespace detail {
// Names the operation-log table (tests only; the system never sets it).
void SetOpLogTable(std::string name);
}  // namespace detail

}  // namespace basilo
