/*
 * Opens the gateway's connection to the remote directory, either plain or over TLS, and hands it
 * back as a RelayStream. connect resolves the host, makes the TCP connection within one shared
 * deadline and then, if TLS is on, performs the handshake with a time limit of its own. The TLS
 * context comes from clientContext, which keeps the last one built for the whole process.
 */
#include "ldapgw/RemoteDirectory.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unistd.h>

#include "common/tls/CertificateTrust.h"
#include "common/tls/NameResolver.h"
#include "common/tls/TcpSocket.h"

namespace asx {

namespace {

// A plain stream that closes its socket with itself.
struct OwnedFdStream : FdByteStream {
  UniqueFd owned;
  explicit OwnedFdStream(int f) : FdByteStream(f), owned(f) {}
};

// Writes to a directory that stops reading end after this long.
constexpr int kSendTimeoutMs = 30000;

}  // namespace

// Holds one context only: a call with another host, CA file or protocol set replaces it, while
// earlier callers keep theirs through the shared pointer. The lock is held during the build, so
// callers arriving together build it once.
std::shared_ptr<TlsContext> RemoteDirectory::clientContext(const NaxLGW::Config& config) {
  static std::mutex lock;
  static std::shared_ptr<TlsContext> cached;
  static std::string cachedKey;
  const std::string key =
      fmt::format("{}|{}|{}", config.modeLDAPHost, config.modeLDAPCAFile, config.enabledSslProtocolsLDAPClient);
  std::lock_guard<std::mutex> g(lock);
  if (cached && cachedKey == key) return cached;
  TlsSettings s;
  s.versions = config.enabledSslProtocolsLDAPClient;
  s.peerUsage = CertificateTrust::Usage::TlsServer;
  s.peerName = config.modeLDAPHost;
  if (config.modeLDAPCAFile.empty()) s.systemTrust = true;
  else s.caList.push_back(CertificateTrust::readCertificateFile(config.modeLDAPCAFile));
  // Stored only once the build has succeeded; an exception leaves the previous context and its key
  // in place.
  cached = TlsContext::client(std::move(s));
  cachedKey = key;
  return cached;
}

std::unique_ptr<RelayStream> RemoteDirectory::connect(const NaxLGW::Config& config) {
  using Clock = std::chrono::steady_clock;
  const auto timeout = std::chrono::seconds(config.ldapTimeout);
  const auto deadline = Clock::now() + timeout;
  // Checked before the cast to 16 bits, which would turn 65537 into port 1.
  if (config.modeLDAPPort < 1 || config.modeLDAPPort > 65535)
    throw Error(fmt::format("Invalid remote LDAP port {}", config.modeLDAPPort));
  std::vector<ResolvedAddress> addresses;
  try {
    addresses = NameResolver::resolve(config.modeLDAPHost, static_cast<uint16_t>(config.modeLDAPPort), deadline);
  } catch (const ResolveError& e) {
    throw Error(e.what());
  }
  const auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const auto& a) { return a.family == AF_INET; });
  if (v4 == addresses.end()) throw Error("No IPv4 address for " + config.modeLDAPHost);
  // Connecting gets what name resolution has left: with a limit of 5 seconds and 2 spent, 3000 ms.
  // Rounding up keeps a remainder below one millisecond from counting as expired.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) throw ConnectTimeout("Connect timeout");
  const int fd = TcpSocket::connect(v4->text(), static_cast<int>(config.modeLDAPPort), static_cast<int>(left));
  const int handshakeMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  TcpSocket::setTimeouts(fd, handshakeMs, kSendTimeoutMs);
  if (config.modeLDAPUseSSL == 0) return std::make_unique<RelayStream>(std::make_unique<OwnedFdStream>(fd), fd);
  std::shared_ptr<TlsContext> ctx;
  try {
    // No stream owns fd yet, so a failure here, such as an unreadable CA file, has to close it by
    // hand.
    ctx = clientContext(config);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The stream owns fd from here, also when the handshake fails.
  auto tls = TlsStream::connect(fd, ctx, Clock::now() + timeout);
  return std::make_unique<RelayStream>(std::move(tls), fd);
}

}  // namespace asx
