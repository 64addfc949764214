/*
 * Implements the argument set's lookups, its JSON rendering and its pooling. Names are stored in
 * their internal::Key form in small vectors and found by linear scan. NeedsKey decides whether a
 * looked-up name must first go through internal::Key; any other name is compared as given. Release
 * empties a set and pushes it onto a process-wide free list, and Acquire pops the most recently
 * released set before making a new one, so the ArgsPtr deleter recycles sets rather than deleting
 * them.
 */
#include "restiva/arg/arg.h"

#include <mutex>

#include "base/json.h"

namespace restiva::arg {
namespace {

// True for a leading or trailing space or tab, or for any ASCII uppercase letter, byte at or above
// 0x80, newline, carriage return, vertical tab or form feed; "Lang" needs the key, "v" does not,
// and an empty name never does.
bool NeedsKey(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t') return true;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f')
      return true;
  }
  return false;
}

// Looks a name up under its normalised form without allocating in the common case.
template <class Vec>
auto FindIn(Vec& vec, std::string_view name) -> decltype(&vec.front()) {
  // The normalised text is held here because name may be repointed to it, and it must outlive the
  // scan.
  std::string key;
  if (NeedsKey(name)) {
    key = internal::Key(name);
    name = key;
  }
  for (auto& e : vec) {
    if (e.first == name) return &e;
  }
  return nullptr;
}

struct Pool {
  std::mutex mu;
  std::vector<Args*> free;
};

Pool& ThePool() {
  // Allocated once and never destroyed, so the pool stays valid for Release calls made while
  // static objects are being torn down.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

namespace detail {
void TypeMismatch(std::string_view name, std::string_view stored, std::string_view wanted) {
  guardo::Raise("arg.gets: type of '" + std::string(name) + "' is '" + std::string(stored) + "', not '" +
                std::string(wanted) + "'");
}
}  // namespace detail

void Args::Set(std::string_view name, std::vector<Value> values) {
  // An existing name has its whole list replaced, so no name is stored twice; a new name is stored
  // in its normalised form.
  if (auto* e = FindIn(args_, name)) {
    e->second = std::move(values);
    return;
  }
  args_.emplace_back(internal::Key(name), std::move(values));
}

void Args::WithContext(std::string_view name, std::any value) {
  if (auto* e = FindIn(ctxt_, name)) {
    e->second = std::move(value);
    return;
  }
  ctxt_.emplace_back(internal::Key(name), std::move(value));
}

const std::vector<Value>* Args::Find(std::string_view name) const {
  const auto* e = FindIn(args_, name);
  return e ? &e->second : nullptr;
}

const std::any* Args::FindContext(std::string_view name) const {
  const auto* e = FindIn(ctxt_, name);
  return e ? &e->second : nullptr;
}

// Extras are written first and declared values then overwrite any same-named entry; keys are
// sorted, and if marshalling throws, the exception's text is returned in place of JSON.
std::string Args::String() const {
  base::json::Json obj = base::json::Json::object();
  if (xtra_) {
    for (const auto& [name, texts] : *xtra_) obj[name] = texts.get();
  }
  for (const auto& [name, values] : args_) {
    base::json::Json list = base::json::Json::array();
    for (const auto& v : values) list.push_back(internal::ToJson(v));
    obj[name] = std::move(list);
  }
  try {
    return base::json::Marshal(obj, {.sort_keys = true});
  } catch (const std::exception& e) {
    return e.what();
  }
}

void Args::Release() {
  // clear() keeps each vector's capacity for the set's next request; sets are never freed, so the
  // pool grows to the largest number of sets in use at once.
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  p.free.push_back(this);
}

ArgsPtr Acquire() {
  Pool& p = ThePool();
  {
    std::lock_guard lock(p.mu);
    // The lock covers only the pop, so a new set is made outside it when the free list is empty.
    if (!p.free.empty()) {
      Args* a = p.free.back();
      p.free.pop_back();
      return ArgsPtr(a);
    }
  }
  return ArgsPtr(new Args);
}

}  // namespace restiva::arg
