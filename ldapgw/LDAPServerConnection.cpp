#include "ldapgw/LDAPServerConnection.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/LDAPUtil.h"
#include "common/log/LogOrigin.h"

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

}  // namespace

LDAPServerConnection::LDAPServerConnection(UniqueFd fd, std::string peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
                               std::shared_ptr<const LogDispatcher> log, std::unique_ptr<LDAPBackEnd> backEnd)
    : fd_(std::move(fd)),
      peer_(std::move(peer)),
      tlsInEffect_(tls),
      config_(std::move(config)),
      log_(std::move(log)),
      backEnd_(std::move(backEnd)),
      guard_(fd_.get(), peer_, config_, log_) {}

void LDAPServerConnection::requestStop() {
  stopRequested = true;
  guard_.abort();
}

std::optional<int64_t> LDAPServerConnection::silentMillis(Clock::time_point now) const {
  return guard_.silentMillis(now);
}

void LDAPServerConnection::checkDeadline(Clock::time_point now) { guard_.checkDeadline(now); }

std::unique_ptr<ByteStream> LDAPServerConnection::handshake() {
  guard_.handshakeStarted();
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
  // First: a later stop or deadline finds nothing to shut down.
  guard_.socketClosed();
  fd_ = UniqueFd();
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
  // Answers go out on the stream in effect when they are written: StartTLS replaces it.
  backEnd_->answerSink = [this, current = &stream](const Asn1Node& answer) { batchAnswer(**current, answer); };
  guard_.servingStarted();
  // Not zeroed: only the bytes read are looked at.
  uint8_t buffer[kReadSize];
  int failures = 0;
  while (!stopRequested && readAndHandle(stream, std::span<uint8_t>(buffer, kReadSize), failures)) {
  }
  stream.reset();
  endServing();
}

// The steps of wThreadProc() log as wThreadProc().
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "wThreadProc"

bool LDAPServerConnection::readAndHandle(std::unique_ptr<ByteStream>& stream, std::span<uint8_t> buffer,
                                         int& failures) {
  size_t n = 0;
  try {
    n = stream->readSome(buffer);
    failures = 0;
  } catch (const std::exception& e) {
    if (guard_.cutOff() || stopRequested || guard_.expired()) return false;
    // A failed read is tried again while the connection stands, a few times in a row at most.
    return !LDAPListener::exHandler(e, fd_.get(), *log_, running) && ++failures < kMaxConsecutiveFailures;
  }
  if (n == 0) {
    // A cut-off shows as the end of the stream.
    if (!guard_.cutOff()) ASX_LOG(*log_, 7, "Client disconnected.");
    return false;
  }
  const std::span<const uint8_t> block(buffer.data(), n);
  ASX_LOG(*log_, 7, fmt::format("Received {} bytes [{}]", n, fingerprint(block)));
  bool startTls = false;
  const ClientGuard::Mark before = guard_.received(framer_.buffered());
  if (!handleReceived(*stream, block, startTls)) return false;
  guard_.afterRead(before, framer_.buffered());
  return !startTls || switchToTls(stream);
}

bool LDAPServerConnection::switchToTls(std::unique_ptr<ByteStream>& stream) {
  ASX_LOG(*log_, 7, "Performing StartTLS handshake...");
  stream.reset();
  stream = handshake();
  if (!stream) {
    ASX_LOG(*log_, 1, "StartTLS failed!");
    return false;
  }
  ASX_LOG(*log_, 7, "StartTLS handshake done");
  tlsInEffect_ = true;
  guard_.tlsStarted();
  // Bytes sent in the clear after the request are not part of the TLS session.
  framer_.clear();
  guard_.holdPartial(0);
  return true;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

void LDAPServerConnection::endServing() {
  closeSocket();
  // The directory and buffers go here too: the listener drops the object
  // right after handing the next client to a thread.
  backEnd_.reset();
  framer_.clear();
  batch_ = MemoryByteStream();
  guard_.release();
  running = false;
}

bool LDAPServerConnection::handleReceived(ByteStream& stream, std::span<const uint8_t> block, bool& startTls) {
  std::vector<uint8_t> message;
  try {
    framer_.setLimit(guard_.messageLimit());
    framer_.append(block);
  } catch (const std::exception& e) {
    // The same bytes would fail again at every receive: the connection cannot go on.
    ASX_LOG_EXC(*log_, e, "Packet analyse exception");
    ASX_LOG(*log_, 1, fmt::format("Connection of {} closed: its data cannot be framed.", peer_));
    return false;
  }
  for (;;) {
    try {
      if (!framer_.next(message)) break;
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log_, e, "Packet analyse exception");
      ASX_LOG(*log_, 1, fmt::format("Connection of {} closed: its data cannot be framed.", peer_));
      return false;
    }
    guard_.messageReceived();
    startTls = false;
    try {
      handleMessage(stream, message, startTls);
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log_, e, "Packet analyse exception");
    }
    if (startTls || stopRequested || guard_.expired()) break;
  }
  // What waits for its rest counts against the process's cap.
  return guard_.holdPartial(framer_.partialHeld());
}

void LDAPServerConnection::flush(ByteStream& stream) {
  if (batch_.written().empty()) return;
  stream.write(batch_.written());
  guard_.wrote();
  batch_ = MemoryByteStream();
}

void LDAPServerConnection::handleMessage(ByteStream& stream, const std::vector<uint8_t>& message, bool& startTls) {
  Asn1Parser parser;
  parser.LoadData(message);
  const Asn1Node& root = parser.RootNode();
  if (config_->dumpPackets()) {
    // Dumped per message from the parsed tree, so that a password is masked
    // even when it arrived split over two blocks.
    MemoryByteStream sink;
    root.writeToStream(sink, log_.get());
  }
  // The back end dumps the message it receives (with its operation line); the answers are dumped here.
  struct Flush {
    LDAPServerConnection& c;
    ByteStream& s;
    ~Flush() {
      // Entries already handed over leave even when the request ends in an error.
      try {
        c.flush(s);
      } catch (...) {
      }
    }
  };
  std::vector<std::unique_ptr<Asn1Node>> answers;
  {
    Flush flushed{*this, stream};
    answers = backEnd_->handleOp(root, tlsInEffect_, startTls);
    // A failed bind is answered after the delay; a successful one lifts the size limit.
    if (LDAPUtil::operationOf(root) == LDAPUtil::BIND_REQ && answers.size() == 1)
      guard_.bindAnswered(ClientGuard::hasCredentials(root), BERDecoder(*answers[0]).getInt("/1/0"));
  }
  writeAnswers(stream, answers);
  backEnd_->answered();
}

void LDAPServerConnection::writeAnswers(ByteStream& stream, const std::vector<std::unique_ptr<Asn1Node>>& answers) {
  // The answers of one request leave in as few writes as possible (a search's
  // entries and its done message together): one segment and one wake-up of
  // the client instead of one per message.
  for (const auto& a : answers) batchAnswer(stream, *a);
  flush(stream);
}

void LDAPServerConnection::batchAnswer(ByteStream& stream, const Asn1Node& answer) {
  if (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) Asn1Node::dumpNode(*log_, answer, 0, "to Client");
  answer.writeToStream(batch_, config_->dumpPackets() ? log_.get() : nullptr);
  if (batch_.written().size() >= kAnswerBatchSize) flush(stream);
}

}  // namespace asx
