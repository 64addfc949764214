#pragma once
// Roles: 24 numbered slots, each owning one bit of a 64-bit mask (index i owns bit 39+i, so
// roles sit in bits 40 to 63; the low 40 bits of a uid or token number carry an id and never
// count as roles). Names and memos live in the role table and in an in-memory cache that every
// change replaces whole.
//
// Concurrency: readers take the cache they find and keep it for their whole walk. Reloads may
// overlap; of two, the one whose query started later wins, whichever ends first, so an older
// table never replaces a newer one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bagro/bagro.h"
#include "base/error.h"
#include "sqlino/sqlino.h"
#include "basilo/lang.h"

namespace basilo {

struct roleInfo;

// A role mask.
class Role {
 public:
  constexpr Role() = default;
  constexpr Role(uint64_t v) : v_(v) {}  // NOLINT: a mask is a number
  constexpr operator uint64_t() const { return v_; }

  // True when the two masks share a role bit.
  constexpr bool Is(Role other) const { return ((v_ >> 40) & (other.v_ >> 40)) != 0; }
  // The cached roles in the mask, names translated through ll when given; in no fixed order.
  std::vector<roleInfo> Values(const Localizer& ll = {}) const;
  // The stored names of the cached roles in the mask, joined by ",".
  std::string Caption() const;
  // True when the mask holds at least one cached role.
  bool Valid() const;

 private:
  uint64_t v_ = 0;
};

// The value of role index idx; no role bit for an index outside 1 to 24.
constexpr Role RoleOf(unsigned idx) { return 39 + idx < 64 ? Role(uint64_t(1) << (39 + idx)) : Role(0); }

inline constexpr Role RoleAdmin = RoleOf(1);
inline constexpr Role RoleCustomer = RoleOf(2);
inline constexpr Role RoleDeveloper = RoleOf(24);

// A set of roles, as user management offers or assigns them.
using RoleSet = bagro::Set<Role>;

// One cached role. Copies handed out for JSON may carry a Localizer for the name.
struct roleInfo {
  Localizer ll;
  std::string Name;
  std::string Memo;
  ::basilo::Role Role;
  uint8_t Idx = 0;

  // {"idx":1,"mask":"000001","memo":"","name":"管理员","role":"1099511627776"}
  nlohmann::ordered_json ToJson() const;
  std::string MarshalJSON() const;
};

void to_json(nlohmann::ordered_json& j, const roleInfo& r);
// The roles as replies list them: a list of role objects, [] for none.
nlohmann::ordered_json RolesJson(const std::vector<roleInfo>& roles);
void to_json(nlohmann::ordered_json& j, Role r);

// Creates the table when missing, rewrites the administrator row (name restored, memo emptied)
// and loads the cache. The failure is reported and returned.
base::Error InitRoles(std::shared_ptr<sqlino::DB> db, std::string table);

// Adds role idx (2 to 24) with the trimmed name; false when the index or the name is taken
// (nothing changes then). Other failures are reported and returned with false.
std::pair<bool, base::Error> SetRole(unsigned idx, const std::string& name, const std::string& memo);

// Removes role idx (2 to 24) unless a mask from inUse holds it (false then); true also when no
// row had the index. Failures are reported and returned with false.
std::pair<bool, base::Error> DelRole(unsigned idx, const std::function<std::vector<Role>()>& inUse = {});

// A copy of the cached role, without localizer.
std::optional<roleInfo> GetRole(unsigned idx);
// Every cached role, each carrying ll.
std::vector<roleInfo> AllRoles(const Localizer& ll = {});

namespace detail {
// Tests only: runs between a reload's query and its publication.
void SetRoleLoadHook(std::function<void()> hook);
}  // namespace detail

}  // namespace basilo

template <>
struct std::hash<basilo::Role> {
  size_t operator()(basilo::Role r) const noexcept { return std::hash<uint64_t>()(uint64_t(r)); }
};
