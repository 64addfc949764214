/*
 * Decides whether addresses and requests come from trusted networks. A NetRange holds a fixed list
 * or a producer run once on first use. Contains checks that list, and IsTrusted adds the loopback
 * networks. IsTrustedRequest splits and parses the connection's peer, applies IsTrusted and, with
 * xff, also checks each "X-Forwarded-For" entry.
 */
#include "restiva/netrange.h"

#include <optional>
#include <string>

#include "base/ascii.h"

namespace restiva {
namespace {

const std::vector<base::IPNet>& Loopback() {
  static const std::vector<base::IPNet> nets = [] {
    std::vector<base::IPNet> out;
    // The parse errors are dropped; both literals are fixed.
    for (const char* cidr : {"127.0.0.0/8", "::1/128"}) out.push_back(base::ParseCIDR(cidr).first);
    return out;
  }();
  return nets;
}

}  // namespace

bool SplitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  // The last colon separates the port, so "[::1]:80" splits before "80".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;  // an IPv6 host must be bracketed
  }
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host = h;
  port = addr.substr(colon + 1);
  return true;
}

const std::vector<base::IPNet>& NetRange::Get() const {
  // call_once makes concurrent first callers wait for a single producer run; a range built from a
  // list has no producer and returns rng_ directly.
  if (get_) std::call_once(init_, [this] { rng_ = get_(); });
  return rng_;
}

bool NetRange::Contains(const base::IP& ip) const {
  for (const base::IPNet& n : Get()) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

bool NetRange::IsTrusted(const base::IP& ip) const {
  for (const base::IPNet& n : Loopback()) {
    if (n.Contains(ip)) return true;
  }
  return Contains(ip);
}

bool NetRange::IsTrustedRequest(const base::http::Request& r, bool xff) const {
  if (direct_only_) {
    // Any listed header rejects the request, even an empty one; the tests show a lower-case
    // "x-real-ip" is caught too.
    for (const char* k : {"X-Forwarded-For", "Forwarded", "X-Real-IP"})
      if (r.header.Has(k)) return false;
  }
  std::string_view host, port;
  // A peer address without a port, or with stray brackets, is rejected.
  if (!SplitHostPort(r.remote_addr, host, port)) return false;
  const std::optional<base::IP> peer = base::ParseIP(host);
  if (!peer || !IsTrusted(*peer)) return false;
  if (!xff) return true;
  // Several header lines form one list, the last line nearest.
  std::string list;
  for (const std::string& line : r.header.Values("X-Forwarded-For")) {
    if (line.empty()) continue;
    if (!list.empty()) list += ',';
    list += line;
  }
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = base::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const std::optional<base::IP> ip = base::ParseIP(entry);
    if (!ip || !IsTrusted(*ip)) return false;
  }
  // With no entries the trusted peer decides.
  return true;
}

NetRangePtr NewNetRange(std::vector<base::IPNet> nets) { return std::make_shared<const NetRange>(std::move(nets)); }
NetRangePtr NetRangeFunc(NetRange::Producer get) { return std::make_shared<const NetRange>(std::move(get)); }

}  // namespace restiva
