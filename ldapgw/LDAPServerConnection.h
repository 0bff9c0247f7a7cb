#pragma once
// One accepted LDAP client: the TLS handshake of the LDAPS port, the read
// loop that cuts whole BER messages out of the received bytes and hands them
// to the back end, StartTLS in place, and the deadlines that the listener
// enforces through its ClientGuard (deadlines per message, the size limit
// before a bind, the budget of partial messages, the delay after a failed
// bind).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "common/token/ByteStream.h"
#include "ldapgw/ClientGuard.h"
#include "ldapgw/LDAPBackEnd.h"
#include "ldapgw/LDAPMessageFramer.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/ServerBase.h"

namespace asx {

class LDAPServerConnection : public ServerBase {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes read at a time, on the thread's stack: memory held for a client
  // grows with the bytes it sent, not with a buffer per connection.
  static constexpr size_t kReadSize = 16384;
  // Consecutive failed reads after which the connection is given up.
  static constexpr int kMaxConsecutiveFailures = 3;
  // Answers gathered into one write up to about this many bytes.
  static constexpr size_t kAnswerBatchSize = 65536;

  LDAPServerConnection(UniqueFd fd, std::string peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
                 std::shared_ptr<const LogDispatcher> log, std::unique_ptr<LDAPBackEnd> backEnd);

  void wThreadProc() override;
  void requestStop() override;
  void checkDeadline(Clock::time_point now) override;
  std::optional<int64_t> silentMillis(Clock::time_point now) const override;

  // Process-wide label of the next accepted connection.
  static std::atomic<uint64_t> connectionNumber;

 private:
  // Reads a block from stream and handles the messages it completes, with
  // StartTLS when one asks for it; false when the connection must end.
  // failures counts the failed reads in a row.
  bool readAndHandle(std::unique_ptr<ByteStream>& stream, std::span<uint8_t> buffer, int& failures);
  // Replaces stream by a TLS one over the socket; false when the handshake failed.
  bool switchToTls(std::unique_ptr<ByteStream>& stream);
  // At the end of the thread: the socket closed, the back end and the buffers let go, running cleared.
  void endServing();
  // Frames and handles every complete message at the read position; false when
  // the connection must end (data that cannot be framed, a message too large).
  bool handleReceived(ByteStream& stream, std::span<const uint8_t> block, bool& startTls);
  void handleMessage(ByteStream& stream, const std::vector<uint8_t>& message, bool& startTls);
  // Writes the answers of one request in as few writes as possible.
  // Writes what the batch holds.
  void flush(ByteStream& stream);
  void writeAnswers(ByteStream& stream, const std::vector<std::unique_ptr<Asn1Node>>& answers);
  // Adds one answer to the batch (dumped when the log asks for it), written once the batch is full.
  void batchAnswer(ByteStream& stream, const Asn1Node& answer);
  // A new TLS stream over the socket, or null after a failed handshake.
  std::unique_ptr<ByteStream> handshake();
  // Closes the socket at the end of the thread.
  void closeSocket();

  UniqueFd fd_;
  const std::string peer_;
  bool tlsInEffect_;
  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  std::unique_ptr<LDAPBackEnd> backEnd_;
  LDAPMessageFramer framer_;
  MemoryByteStream batch_;  // answers not yet written
  // Last: it goes first, so that no cut-off reaches a half-destroyed connection.
  ClientGuard guard_;
};

}  // namespace asx
