#include "ldapgw/LDAPRelay.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/tls/TlsStream.h"
#include "common/util/Error.h"

namespace asx {

RelayStream::RelayStream(std::unique_ptr<ByteStream> stream, int fd)
    : stream_(std::move(stream)), tls_(dynamic_cast<TlsStream*>(stream_.get())), fd_(fd) {
  // The deadline of the handshake would fail every later write that has to
  // wait for the peer: from now on each wait is bounded by the socket's time-outs.
  if (tls_) tls_->setDeadline(TlsStream::kNoDeadline);
}

std::optional<size_t> RelayStream::readAvailable(std::span<uint8_t> data) {
  if (tls_) return tls_->readAvailable(data);
  for (;;) {
    const ssize_t n = ::recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw Error(std::string("Read failed: ") + std::strerror(errno));
  }
}

bool RelayStream::pending() const { return tls_ && tls_->pending(); }

LDAPRelay::LDAPRelay(Handler& handler, std::shared_ptr<const LogDispatcher> log, std::unique_ptr<RelayStream> client,
                     const std::atomic<bool>& stop)
    : handler_(handler), log_(std::move(log)), client_(std::move(client)), stop_(stop), buffer_(kReadSize) {}

std::string LDAPRelay::fingerprint(std::span<const uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), 4);
}

void LDAPRelay::replaceClient(std::unique_ptr<RelayStream> client) {
  client_ = std::move(client);
  framers_[index(Side::Client)].clear();
  clientRecords_ = TlsRecordCounter();
}

void LDAPRelay::setRemote(std::unique_ptr<RelayStream> remote) {
  remote_ = std::move(remote);
  framers_[index(Side::Remote)].clear();
}

void LDAPRelay::setMode(Side side, Mode mode) {
  const Mode was = modes_[index(side)];
  modes_[index(side)] = mode;
  const bool unframed = mode == Mode::Opaque || mode == Mode::TlsRecords;
  if (!unframed || was == Mode::Opaque || was == Mode::TlsRecords) return;
  // Framed bytes not yet passed on go on now; observed ones went already.
  std::vector<uint8_t> rest = framers_[index(side)].take();
  if (was == Mode::Framed && !rest.empty()) send(other(side), rest);
  if (side == Side::Client && !rest.empty()) countUnframed(mode, rest);
}

void LDAPRelay::send(Side to, std::span<const uint8_t> bytes) {
  RelayStream* s = stream(to);
  if (!s || failed_) return;
  try {
    s->write(bytes);
    if (to == Side::Client && guard_) guard_->wrote();
  } catch (const std::exception& e) {
    ASX_LOG(*log_, 3, std::string(to == Side::Client ? "Write to the client failed: " : "Write to the server failed: ") +
                          e.what());
    failed_ = true;
  }
}

LDAPRelay::End LDAPRelay::run(std::chrono::milliseconds clientIdle) {
  using Clock = std::chrono::steady_clock;
  auto lastClient = Clock::now();
  while (!stop_) {
    if (failed_) return End::Failed;
    // Bytes that TLS decrypted already are invisible to poll.
    if (client_->pending()) {
      if (!readSide(Side::Client)) return failed_ ? End::Failed : End::ClientClosed;
      lastClient = Clock::now();
      continue;
    }
    if (remote_ && remote_->pending()) {
      if (!readSide(Side::Remote)) return failed_ ? End::Failed : End::RemoteClosed;
      continue;
    }
    pollfd fds[2] = {{client_->fd(), POLLIN, 0}, {remote_ ? remote_->fd() : -1, POLLIN, 0}};
    const nfds_t count = remote_ ? 2 : 1;
    // A stop shuts the client's socket down, which wakes the wait; the
    // period is a safety net, long enough that idle connections cost nothing.
    int waitMs = static_cast<int>(kStopCheckPeriod.count());
    if (clientIdle.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastClient + clientIdle - Clock::now()).count();
      if (left <= 0) return End::ClientIdle;
      waitMs = static_cast<int>(std::min<long long>(waitMs, left));
    }
    const int r = ::poll(fds, count, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      ASX_LOG(*log_, 1, std::string("poll: ") + std::strerror(errno));
      return End::Failed;
    }
    if (stop_) break;
    if (fds[0].revents) {
      if (!readSide(Side::Client)) return failed_ ? End::Failed : End::ClientClosed;
      lastClient = Clock::now();
    }
    // The handler may have replaced the remote connection meanwhile.
    if (count == 2 && fds[1].revents && remote_ && remote_->fd() == fds[1].fd) {
      if (!readSide(Side::Remote)) return failed_ ? End::Failed : End::RemoteClosed;
    }
  }
  return End::Stopped;
}

bool LDAPRelay::readSide(Side side) {
  std::optional<size_t> n;
  try {
    n = stream(side)->readAvailable(buffer_);
  } catch (const std::exception& e) {
    if (!stop_) ASX_LOG(*log_, 3, std::string(side == Side::Client ? "Client" : "Server") + " read failed: " + e.what());
    return false;
  }
  if (!n) return true;
  if (*n == 0) return false;
  // The buffer is reused by the next read: handle a copy-free view now.
  handleRead(side, std::span<const uint8_t>(buffer_.data(), *n));
  return !failed_;
}

void LDAPRelay::handleRead(Side side, std::span<const uint8_t> bytes) {
  const Mode m = modes_[index(side)];
  const bool fromClient = side == Side::Client && guard_;
  const ClientGuard::Mark before = fromClient ? guard_->received(clientPartial() ? 1 : 0) : ClientGuard::Mark{};
  // Unframed bytes go on before anything else happens to them.
  if (m != Mode::Framed) send(other(side), bytes);
  handler_.onRead(side, bytes);
  if (m == Mode::Opaque || m == Mode::TlsRecords) {
    if (side == Side::Client) countUnframed(m, bytes);
  } else {
    if (fromClient) framers_[index(side)].setLimit(guard_->messageLimit());
    framers_[index(side)].append(bytes);
    frame(side);
  }
  if (!guard_) return;
  if (fromClient) guard_->afterRead(before, clientPartial() ? 1 : 0);
  // What both sides hold for messages not yet whole counts against the process's cap.
  if (!guard_->holdPartial(framers_[0].partialHeld() + framers_[1].partialHeld())) failed_ = true;
}

void LDAPRelay::countUnframed(Mode mode, std::span<const uint8_t> bytes) {
  if (!guard_) return;
  if (mode == Mode::Opaque) {
    // Nothing tells where its messages end: each read counts as one.
    guard_->messageReceived();
    return;
  }
  try {
    for (size_t n = clientRecords_.feed(bytes); n > 0; --n) guard_->messageReceived();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "Packet analyse exception");
    failed_ = true;
  }
}

bool LDAPRelay::clientPartial() const {
  switch (modes_[index(Side::Client)]) {
    case Mode::Opaque: return false;
    case Mode::TlsRecords: return clientRecords_.partial();
    default: return framers_[index(Side::Client)].buffered() > 0;
  }
}

void LDAPRelay::logEnd(End end, const std::string& peer) const {
  if (guard_ && (guard_->expired() || guard_->cutOff())) return;
  switch (end) {
    case End::ClientClosed: ASX_LOG(*log_, 7, "Client disconnected."); break;
    case End::RemoteClosed: ASX_LOG(*log_, 7, "Server disconnected."); break;
    case End::ClientIdle:
      ASX_LOG(*log_, 4, fmt::format("Client {} passed its time-out: connection closed.", peer));
      break;
    default: break;
  }
}

void LDAPRelay::frame(Side side) {
  std::vector<uint8_t> message;
  LDAPMessageFramer& framer = framers_[index(side)];
  while (!failed_ && (modes_[index(side)] == Mode::Framed || modes_[index(side)] == Mode::Observed)) {
    try {
      if (!framer.next(message)) return;
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log_, e, "Packet analyse exception");
      if (handler_.onFramingError(side, e)) {
        if (modes_[index(side)] != Mode::Opaque && modes_[index(side)] != Mode::TlsRecords) setMode(side, Mode::Opaque);
      } else {
        framer.clear();
        failed_ = true;
      }
      return;
    }
    if (side == Side::Client && guard_) guard_->messageReceived();
    Verdict v = Verdict::Keep;
    try {
      v = handler_.onMessage(side, message);
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log_, e, "Packet analyse exception");
      continue;
    }
    if (v == Verdict::Forward && modes_[index(side)] == Mode::Framed) send(other(side), message);
  }
}

}  // namespace asx
