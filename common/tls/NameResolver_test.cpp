#include "common/tls/NameResolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

namespace asx {
namespace {

using Clock = NameResolver::Clock;
using namespace std::chrono_literals;

TEST(NameResolver, AddressesOfNamesAndNumbers) {
  struct Case {
    const char* host;
    int family;          // of the first address
    const char* first;   // its text, when the family is given
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"::1", AF_INET6, "::1"},
      {"localhost", AF_UNSPEC, ""},
  };
  for (const auto& c : cases) {
    const auto addrs = NameResolver::resolve(c.host, 636, Clock::now() + 2s);
    ASSERT_FALSE(addrs.empty()) << c.host;
    if (c.family != AF_UNSPEC) {
      EXPECT_EQ(addrs.front().family, c.family) << c.host;
      EXPECT_EQ(addrs.front().text(), c.first) << c.host;
    }
    for (const auto& a : addrs) {
      EXPECT_TRUE(a.family == AF_INET || a.family == AF_INET6) << c.host;
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a.address);  // the port sits at the same place in both
      EXPECT_EQ(ntohs(in->sin_port), 636) << c.host;
    }
  }
}

TEST(NameResolver, NumericAddressesDoNotWaitForTheResolver) {
  // Even with no time left a numeric address is no lookup.
  EXPECT_EQ(NameResolver::resolve("192.0.2.7", 389, Clock::now() - 1s).front().text(), "192.0.2.7");
}

TEST(NameResolver, FirstIPv4OfAnAnswer) {
  const auto v6 = NameResolver::resolve("::1", 514, Clock::now() + 2s);
  const auto v4 = NameResolver::resolve("192.0.2.9", 514, Clock::now() + 2s);
  std::vector<ResolvedAddress> both = v6;
  both.insert(both.end(), v4.begin(), v4.end());
  const auto first = NameResolver::firstIPv4(both);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sin_family, AF_INET);
  EXPECT_EQ(ntohl(first->sin_addr.s_addr), 0xC0000209u);
  EXPECT_EQ(ntohs(first->sin_port), 514);
  EXPECT_FALSE(NameResolver::firstIPv4(v6)) << "IPv6 only";
  EXPECT_FALSE(NameResolver::firstIPv4({}));
  EXPECT_EQ(ntohl(NameResolver::resolveIPv4("192.0.2.9", 1812, Clock::now() + 2s).sin_addr.s_addr), 0xC0000209u);
  EXPECT_THROW(NameResolver::resolveIPv4("::1", 1812, Clock::now() + 2s), ResolveError) << "IPv6 only";
}

TEST(NameResolver, UnknownOrMissingNamesAreRefused) {
  EXPECT_THROW(NameResolver::resolve("", 389, Clock::now() + 2s), ResolveError);
  const auto t0 = Clock::now();
  EXPECT_THROW(NameResolver::resolve("no-such-host.invalid", 389, t0 + 1500ms), ResolveError);
  EXPECT_LT(Clock::now() - t0, 2500ms) << "the deadline bounds the wait";
}

TEST(NameResolver, ALookupPastItsDeadlineIsGivenUpAndFreedLater) {
  const auto t0 = Clock::now();
  EXPECT_THROW(NameResolver::resolve("no-such-host-either.invalid", 389, t0), ResolveError);
  EXPECT_LT(Clock::now() - t0, 500ms);
  // Whatever the library still works on is freed once it is done.
  for (int i = 0; i < 300 && NameResolver::pendingAbandoned() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(NameResolver::pendingAbandoned(), 0u);
}

}  // namespace
}  // namespace asx
