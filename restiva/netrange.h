#pragma once
// Trusted IP networks for the network access control of a handler. Loopback clients are
// always trusted.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "base/netip.h"

namespace restiva {

class NetRange {
 public:
  using Producer = std::function<std::vector<base::IPNet>()>;

  explicit NetRange(std::vector<base::IPNet> nets) : rng_(std::move(nets)) {}
  explicit NetRange(Producer get) : get_(std::move(get)) {}
  // For endpoints that trust the connection only: a request that carries a forwarding header
  // ("X-Forwarded-For", "Forwarded", "X-Real-IP") is from outside whatever its peer, since a
  // proxy in front says nothing of the client behind it.
  struct DirectOnly {};
  NetRange(Producer get, DirectOnly) : get_(std::move(get)), direct_only_(true) {}

  // The networks; a producer runs once, at the first use.
  const std::vector<base::IPNet>& Get() const;
  // Whether one of the networks (not the loopback ones) holds the address.
  bool Contains(const base::IP& ip) const;
  // In a loopback network or in one of the networks.
  bool IsTrusted(const base::IP& ip) const;
  // Whether the request's client is trusted. With xff and a trusted peer, the client is the
  // address that the nearest trusted proxy recorded in "X-Forwarded-For": the list is walked
  // from its right end past trusted entries, since everything left of that is written by the
  // client itself.
  bool IsTrustedRequest(const base::http::Request& r, bool xff) const;

 private:
  Producer get_;
  bool direct_only_ = false;
  mutable std::vector<base::IPNet> rng_;
  mutable std::once_flag init_;
};

using NetRangePtr = std::shared_ptr<const NetRange>;

NetRangePtr NewNetRange(std::vector<base::IPNet> nets = {});
NetRangePtr NetRangeFunc(NetRange::Producer get);

// "host:port" split the platform's way ("[::1]:80" for IPv6); false without a port.
bool SplitHostPort(std::string_view addr, std::string_view& host, std::string_view& port);

}  // namespace restiva
