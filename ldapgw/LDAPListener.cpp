#include "ldapgw/LDAPListener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/util/Error.h"

namespace asx {

LDAPListener::LDAPListener(std::shared_ptr<const LogDispatcher> log, std::shared_ptr<const NaxLGW::Config> config,
                           bool tls)
    : log_(std::move(log)), config_(std::move(config)), tls_(tls) {}

LDAPListener::~LDAPListener() {
  stop_ = true;
  join();
}

void LDAPListener::start() {
  thread_ = std::thread([this] { run(); });
}

void LDAPListener::join() {
  if (thread_.joinable()) thread_.join();
}

int LDAPListener::port() const {
  return static_cast<int>(tls_ ? config_->listenerPortLDAPS : config_->listenerPortLDAP);
}

void LDAPListener::run() {
  const LogDispatcher& log = *log_;
  const int p = port();
  try {
    if (p < 1 || p > 65535) throw Error(fmt::format("Invalid LDAP listener port {}", p));
    listenFd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listenFd_.get() < 0) throw Error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw Error(fmt::format("Cannot bind port {}: {}", p, std::strerror(errno)));
    if (::listen(listenFd_.get(), 10) != 0) throw Error(std::string("listen: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Listener Start");
    startError_ = std::current_exception();
    failed_ = true;
    return;
  }
  started_ = true;
  ASX_LOG(log, 7, fmt::format("LDAP{} listener started on port {}.", tls_ ? "S" : "", p));

  while (!stop_) {
    try {
      accept();
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log, e, "Listener Accept");
    }
    connections_.remove_if([](const std::shared_ptr<ServerBase>& c) { return !c->running; });
  }
  listenFd_ = UniqueFd();
  for (const auto& c : connections_) c->stopRequested = true;
  ASX_LOG(log, 7, "Thread LDAPListener terminated on request.");
}

void LDAPListener::accept() {
  pollfd pfd{listenFd_.get(), POLLIN, 0};
  // A short wait instead of a busy test: a stop request is seen within milliseconds.
  if (::poll(&pfd, 1, 1) <= 0 || !(pfd.revents & POLLIN)) return;
  UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.get() < 0) throw Error(std::string("accept: ") + std::strerror(errno));
  const uint64_t timeoutMs = uint64_t{config_->listenerTimeout} * 1000;
  const int ms = timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
  TcpSocket::setTimeouts(fd.get(), ms, ms);
  if (config_->mode > 3) throw Error(fmt::format("Unknown mode {}.", config_->mode));
  const std::string peer = TcpSocket::peerEndpoint(fd.get());
  if (!connectionFactory) {
    ASX_LOG(*log_, 7, fmt::format("No back end for the connection from {}: closed.", peer));
    return;
  }
  std::shared_ptr<ServerBase> connection = connectionFactory(std::move(fd), peer, tls_, config_, log_);
  if (!connection) return;
  connections_.push_back(connection);
  std::thread([connection, log = log_] {
    try {
      connection->wThreadProc();
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log, e, "");
    }
    connection->running = false;
  }).detach();
}

}  // namespace asx
