#pragma once
// Host name resolution that ends by a deadline. getaddrinfo has no time-out
// of its own: a resolver that does not answer would hold the caller for as
// long as the system's resolver configuration allows. A name is looked up on
// a thread of its own; a lookup still running at the deadline is left to
// finish there. The lookups running at once are bounded.
//
//   auto addrs = NameResolver::resolve("ldap.example.com", 636, Clock::now() + 2s);
//   for (const auto& a : addrs) ::connect(fd, a.data(), a.length);
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/util/Error.h"

namespace asx {

// A name that could not be resolved, or not before the deadline.
class ResolveError : public Error {
 public:
  using Error::Error;
};

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  const struct sockaddr* data() const { return reinterpret_cast<const struct sockaddr*>(&address); }
  // Numeric form without the port ("192.0.2.1", "2001:db8::1").
  std::string text() const;
};

class NameResolver {
 public:
  using Clock = std::chrono::steady_clock;

  // The TCP addresses of host (a name or a numeric IPv4/IPv6 address) in the
  // order the system prefers. Numeric addresses never wait. Throws
  // ResolveError when the name is unknown, has no address or is not
  // resolved before the deadline.
  static std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port, Clock::time_point deadline);

  // The first IPv4 address of addresses (with its port), none without one:
  // for callers whose sockets speak IPv4 only.
  static std::optional<sockaddr_in> firstIPv4(const std::vector<ResolvedAddress>& addresses);
  // resolve() and its first IPv4 address; also throws ResolveError when the
  // answer holds none.
  static sockaddr_in resolveIPv4(const std::string& host, uint16_t port, Clock::time_point deadline);

  // At most this many names are looked up at once; more fail at once.
  static constexpr size_t kMaxLookups = 64;
  // Lookups given up at their deadline that are still running (for tests).
  static size_t pendingAbandoned();
};

}  // namespace asx
