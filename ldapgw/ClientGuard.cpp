#include "ldapgw/ClientGuard.h"

#include <fmt/format.h>
#include <sys/socket.h>

namespace asx {

namespace {

int64_t millisOf(ClientGuard::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

ClientGuard::ClientGuard(int fd, std::string peer, std::shared_ptr<const NaxLGW::Config> config,
                         std::shared_ptr<const LogDispatcher> log)
    : fd_(fd),
      peer_(std::move(peer)),
      config_(std::move(config)),
      log_(std::move(log)),
      budget_(PartialMessageBudget::process(), [this] { abort(); }) {
  touch();
}

void ClientGuard::handshakeStarted() { setDeadline(config_->listenerHandshakeTimeout); }

void ClientGuard::servingStarted() { setDeadline(config_->listenerFirstMessageTimeout); }

void ClientGuard::tlsStarted() {
  partial_ = false;
  setDeadline(config_->listenerTimeout);
}

void ClientGuard::messageReceived() {
  messageSeen_ = true;
  ++messages_;
  // Its end starts the idle time, before it is handled (which may wait).
  setDeadline(config_->listenerTimeout);
}

void ClientGuard::afterRead(Mark before, size_t buffered) {
  touch();
  partial_ = buffered > 0;
  // Until the first whole message its own short deadline holds, whatever comes.
  if (!messageSeen_) return;
  // The first bytes of a message start its deadline, as the end of the last
  // one starts the idle time; the rest renew nothing, so that a client
  // sending a byte now and then is cut like a silent one.
  if (messages_ != before.messages || (buffered > 0 && !before.partial)) setDeadline(config_->listenerTimeout);
}

void ClientGuard::wrote() {
  touch();
  if (messageSeen_ && !partial_) setDeadline(config_->listenerTimeout);
}

uint64_t ClientGuard::messageLimit() const {
  return authenticated_ ? Asn1Limits::kLdapMessageContent : config_->listenerMaxMessageSizeBeforeBind;
}

bool ClientGuard::hasCredentials(const Asn1Node& bindRequest) {
  const Asn1Node* credentials = bindRequest.GetDescendantNodeByPath("/1/2");
  return credentials && credentials->contentLength() > 0;
}

void ClientGuard::bindAnswered(bool withCredentials, int64_t resultCode) {
  if (!withCredentials || resultCode == kSaslBindInProgress) return;
  if (resultCode == 0) {
    authenticated_ = true;
    return;
  }
  // Guessing costs the guesser time, not the gateway: only this connection's thread waits.
  if (config_->bindFailureDelay > 0) pause(std::chrono::milliseconds(config_->bindFailureDelay));
}

bool ClientGuard::holdPartial(uint64_t bytes) {
  if (budget_.hold(bytes, config_->listenerMaxPartialMessagesTotal)) return true;
  cutOff();
  return false;
}

bool ClientGuard::cutOff() {
  if (!budget_.wasCut()) return false;
  if (!cutLogged_) {
    cutLogged_ = true;
    ASX_LOG(*log_, 3,
            fmt::format("Connection of {} closed: the partial messages of all clients hold more than {} bytes, "
                        "this one the most.",
                        peer_, config_->listenerMaxPartialMessagesTotal));
  }
  return true;
}

void ClientGuard::setDeadline(uint32_t seconds) {
  deadline_ = seconds == 0 ? 0 : millisOf(Clock::now()) + int64_t{seconds} * 1000;
}

void ClientGuard::touch() { lastActivity_ = millisOf(Clock::now()); }

void ClientGuard::checkDeadline(Clock::time_point now) {
  const int64_t d = deadline_;
  if (d == 0 || millisOf(now) < d || expired_.exchange(true)) return;
  ASX_LOG(*log_, 4, fmt::format("Client {} passed its time-out: connection closed.", peer_));
  abort();
}

std::optional<int64_t> ClientGuard::silentMillis(Clock::time_point now) const {
  return millisOf(now) - lastActivity_.load();
}

void ClientGuard::abort() {
  std::lock_guard<std::mutex> g(abortLock_);
  // The descriptor stays open until socketClosed(), so it cannot have been reused.
  if (!aborted_ && !closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  aborted_ = true;
  abortedSignal_.notify_all();
}

bool ClientGuard::aborted() const {
  std::lock_guard<std::mutex> g(abortLock_);
  return aborted_;
}

void ClientGuard::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(abortLock_);
  abortedSignal_.wait_for(g, d, [this] { return aborted_; });
}

void ClientGuard::socketClosed() {
  std::lock_guard<std::mutex> g(abortLock_);
  closed_ = true;
}

void ClientGuard::release() {
  budget_.hold(0, 0);
  deadline_ = 0;
}

}  // namespace asx
