#pragma once
// A test's LDAP client on a plain socket: sends bytes, reads whole messages,
// tells when the server closed the connection, and drips bytes in slowly.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ber/Asn1Parser.h"
#include "common/tls/TcpSocket.h"

namespace asx::test {

// A simple BindRequest message.
std::vector<uint8_t> ldapSimpleBind(uint32_t id, const std::string& dn, const std::string& password);
// A SearchRequest of base's subtree with filter (a filter element), no attribute asked for.
std::vector<uint8_t> ldapSubtreeSearch(uint32_t id, const std::string& base, std::unique_ptr<Asn1Node> filter);

class LdapTestClient {
 public:
  // Connects to 127.0.0.1:port; reads and writes wait at most 5 s.
  explicit LdapTestClient(int port);
  void send(const std::vector<uint8_t>& bytes);
  // The next whole message, or null when the server closed the connection (or 5 s passed).
  std::unique_ptr<Asn1Parser> next();
  // The result code ("/1/0") of the next message; -1 without one.
  int64_t nextCode();
  // True when the server closes the connection within the receive time-out (answers skipped).
  bool closedByServer();
  // Sends data a byte every interval (then nothing) until the server closes
  // the connection: how long that took, or none within limit.
  std::optional<std::chrono::milliseconds> dripUntilClosed(const std::vector<uint8_t>& data,
                                                           std::chrono::milliseconds interval,
                                                           std::chrono::milliseconds limit);
  int fd() const { return fd_.get(); }
  // Hands the socket over (for a TLS session on it).
  UniqueFd release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace asx::test
