#pragma once
// One accepted LDAP client: the TLS handshake of the LDAPS port, the read
// loop that cuts whole BER messages out of the received bytes and hands them
// to the back end, StartTLS in place, and the deadlines that the listener
// enforces (handshake, idle client).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "common/token/ByteStream.h"
#include "ldapgw/LDAPBackEnd.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/ServerBase.h"

namespace asx {

class LDAPServerConnection : public ServerBase {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReceiveBufferSize = 65536;
  // Consecutive failed reads after which the connection is given up.
  static constexpr int kMaxConsecutiveFailures = 3;
  // Answers gathered into one write up to about this many bytes.
  static constexpr size_t kAnswerBatchSize = 65536;

  LDAPServerConnection(UniqueFd fd, std::string peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
                 std::shared_ptr<const LogDispatcher> log, std::unique_ptr<LDAPBackEnd> backEnd);

  void wThreadProc() override;
  void requestStop() override;
  void checkDeadline(Clock::time_point now) override;

  // Process-wide label of the next accepted connection.
  static std::atomic<uint64_t> connectionNumber;

 private:
  // Frames and handles every complete message at the read position; false when
  // the connection must end (data that cannot be framed).
  bool handleReceived(ByteStream& stream, bool& startTls);
  void handleMessage(ByteStream& stream, const std::vector<uint8_t>& message, bool& startTls);
  // A new TLS stream over the socket, or null after a failed handshake.
  std::unique_ptr<ByteStream> handshake();
  void setDeadline(uint32_t seconds);
  void abortSocket();
  // Closes the socket at the end of the thread.
  void closeSocket();

  UniqueFd fd_;
  const std::string peer_;
  bool tlsInEffect_;
  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  std::unique_ptr<LDAPBackEnd> backEnd_;
  std::vector<uint8_t> received_;
  size_t readPosition_ = 0;
  // Milliseconds since the clock's epoch after which the socket is shut down; 0 none.
  std::atomic<int64_t> deadline_{0};
  std::atomic<bool> expired_{false};
  std::mutex abortLock_;
  bool aborted_ = false;
};

}  // namespace asx
