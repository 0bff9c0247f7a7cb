#include "ldapgw/LDAPServerConnection.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BerStream.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPListener.h"

namespace asx {

std::atomic<uint64_t> LDAPServerConnection::connectionNumber{0};

namespace {

// First four characters of the Base64 SHA-256 of the block: tells blocks apart in the log.
std::string fingerprint(std::span<const uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), 4);
}

int64_t millisOf(LDAPServerConnection::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

LDAPServerConnection::LDAPServerConnection(UniqueFd fd, std::string peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
                               std::shared_ptr<const LogDispatcher> log, std::unique_ptr<LDAPBackEnd> backEnd)
    : fd_(std::move(fd)),
      peer_(std::move(peer)),
      tlsInEffect_(tls),
      config_(std::move(config)),
      log_(std::move(log)),
      backEnd_(std::move(backEnd)) {}

void LDAPServerConnection::requestStop() {
  stopRequested = true;
  abortSocket();
}

void LDAPServerConnection::abortSocket() {
  std::lock_guard<std::mutex> g(abortLock_);
  // The descriptor stays open until this object goes, so it cannot have been reused.
  if (!aborted_ && fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
  aborted_ = true;
}

void LDAPServerConnection::setDeadline(uint32_t seconds) {
  deadline_ = seconds == 0 ? 0 : millisOf(Clock::now()) + int64_t{seconds} * 1000;
}

void LDAPServerConnection::checkDeadline(Clock::time_point now) {
  const int64_t d = deadline_;
  if (d == 0 || millisOf(now) < d || expired_.exchange(true)) return;
  ASX_LOG(*log_, 4, fmt::format("Client {} passed its time-out: connection closed.", peer_));
  abortSocket();
}

std::unique_ptr<ByteStream> LDAPServerConnection::handshake() {
  setDeadline(config_->listenerHandshakeTimeout);
  // The TLS stream owns a second descriptor of the socket: ours stays valid
  // for the deadline's shutdown whatever the handshake does with its own.
  const int dupFd = ::dup(fd_.get());
  if (dupFd < 0) {
    ASX_LOG(*log_, 3, "SSL handshake failed: cannot duplicate the socket ()");
    return nullptr;
  }
  return LDAPListener::performHandshake(*config_, *log_, dupFd, true);
}

void LDAPServerConnection::closeSocket() {
  std::lock_guard<std::mutex> g(abortLock_);
  // Under the lock of abortSocket: a later stop or deadline finds nothing to shut down.
  fd_ = UniqueFd();
  aborted_ = true;
}

void LDAPServerConnection::wThreadProc() {
  // The socket is closed by this thread as it ends (after the stream, whose
  // TLS close goes first), not by the listener when it drops the object: the
  // close sends the FIN and takes the peer's answer, work that would otherwise
  // hold up the listener right after it hands the next client to a thread.
  // Also on the early returns.
  struct CloseAtEnd {
    LDAPServerConnection& c;
    ~CloseAtEnd() { c.closeSocket(); }
  } closeAtEnd{*this};
  const uint64_t number = connectionNumber++;
  ASX_LOG(*log_, 7, fmt::format("Accepted client: {}, (Connection Nr: {})", peer_, number));
  std::unique_ptr<ByteStream> stream;
  if (tlsInEffect_) {
    stream = handshake();
    if (!stream) return;
  } else {
    stream = std::make_unique<FdByteStream>(fd_.get());
  }
  // Not zeroed: only the bytes read are looked at, and clearing 64 KiB per client is time before its first read.
  const std::unique_ptr<uint8_t[]> storage(new uint8_t[kReceiveBufferSize]);
  const std::span<uint8_t> buffer(storage.get(), kReceiveBufferSize);
  int failures = 0;
  while (!stopRequested) {
    size_t n = 0;
    try {
      setDeadline(config_->listenerTimeout);
      n = stream->readSome(buffer);
      failures = 0;
    } catch (const std::exception& e) {
      if (stopRequested || expired_) break;
      if (LDAPListener::exHandler(e, fd_.get(), *log_, running) || ++failures >= kMaxConsecutiveFailures) break;
      continue;
    }
    if (n == 0) {
      ASX_LOG(*log_, 7, "Client disconnected.");
      break;
    }
    const std::span<const uint8_t> block(buffer.data(), n);
    ASX_LOG(*log_, 7, fmt::format("Received {} bytes [{}]", n, fingerprint(block)));
    received_.insert(received_.end(), block.begin(), block.end());
    bool startTls = false;
    if (!handleReceived(*stream, startTls)) break;
    if (startTls) {
      ASX_LOG(*log_, 7, "Performing StartTLS handshake...");
      stream.reset();
      stream = handshake();
      if (!stream) {
        ASX_LOG(*log_, 1, "StartTLS failed!");
        break;
      }
      ASX_LOG(*log_, 7, "StartTLS handshake done");
      tlsInEffect_ = true;
      // Bytes sent in the clear after the request are not part of the TLS session.
      received_.clear();
      readPosition_ = 0;
    }
  }
  stream.reset();
  closeSocket();
  // The directory and buffers go here too: the listener drops the object
  // right after handing the next client to a thread.
  backEnd_.reset();
  received_ = std::vector<uint8_t>();
  deadline_ = 0;
  running = false;
}

bool LDAPServerConnection::handleReceived(ByteStream& stream, bool& startTls) {
  std::vector<uint8_t> message;
  for (;;) {
    try {
      if (!BerStream::fullPacketAvailable(received_, readPosition_, message)) break;
    } catch (const std::exception& e) {
      // The same bytes would fail again at every receive: the connection cannot go on.
      ASX_LOG_EXC(*log_, e, "Packet analyse exception");
      ASX_LOG(*log_, 1, fmt::format("Connection of {} closed: its data cannot be framed.", peer_));
      return false;
    }
    startTls = false;
    try {
      handleMessage(stream, message, startTls);
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log_, e, "Packet analyse exception");
    }
    if (startTls) break;
  }
  // Handled bytes leave the buffer, so that a long-lived connection keeps only a partial message.
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(readPosition_));
  readPosition_ = 0;
  return true;
}

void LDAPServerConnection::handleMessage(ByteStream& stream, const std::vector<uint8_t>& message, bool& startTls) {
  Asn1Parser parser;
  parser.LoadData(message);
  const Asn1Node& root = parser.RootNode();
  const bool berDump = (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) != 0;
  if (config_->dumpPackets()) {
    // Dumped per message from the parsed tree, so that a password is masked
    // even when it arrived split over two blocks.
    MemoryByteStream sink;
    root.writeToStream(sink, log_.get());
  }
  // The back end dumps the message it receives (with its operation line); the answers are dumped here.
  auto answers = backEnd_->handleOp(root, tlsInEffect_, startTls);
  // The answers of one request leave in as few writes as possible (a search's
  // entries and its done message together): one segment and one wake-up of
  // the client instead of one per message.
  MemoryByteStream batch;
  auto flush = [&] {
    if (batch.written().empty()) return;
    setDeadline(config_->listenerTimeout);
    stream.write(batch.written());
    batch = MemoryByteStream();
  };
  for (const auto& a : answers) {
    if (berDump) Asn1Node::dumpNode(*log_, *a, 0, "to Client");
    a->writeToStream(batch, config_->dumpPackets() ? log_.get() : nullptr);
    if (batch.written().size() >= kAnswerBatchSize) flush();
  }
  flush();
}

}  // namespace asx
