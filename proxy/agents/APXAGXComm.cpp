#include "proxy/agents/APXAGXComm.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/tls/CertificateTrust.h"
#include "common/tls/NameResolver.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"

namespace asx {

namespace {

using MT = SyncMessageToken;

// The agent did not answer within the thread's time.
class AgentTimeout : public Error {
 public:
  using Error::Error;
};

int64_t msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Sets the socket's time-outs before every read and write from what is left
// of the thread's time, so a peer that answers one byte at a time still ends
// by the deadline.
class DeadlineStream : public ByteStream {
 public:
  DeadlineStream(TlsStream& inner, std::function<int()> budget) : inner_(inner), budget_(std::move(budget)) {}
  size_t readSome(std::span<uint8_t> data) override {
    arm();
    return inner_.readSome(data);
  }
  void write(std::span<const uint8_t> data) override {
    arm();
    inner_.write(data);
  }

 private:
  void arm() {
    const int ms = budget_();
    if (ms <= 0) throw AgentTimeout("The agent did not answer in time");
    TcpSocket::setTimeouts(inner_.fd(), ms, ms);
  }
  TlsStream& inner_;
  std::function<int()> budget_;
};

bool isTimeout(const std::exception& e) {
  if (dynamic_cast<const AgentTimeout*>(&e)) return true;
  return std::string(e.what()).find("timed out") != std::string::npos;
}

}  // namespace

APXAGXComm::APXAGXComm(std::string domainName, const LogDispatcher& log, const DynToken& message,
                       const APXConfigCore& core, std::shared_ptr<APXConfigSyncDomain> domain, int domainIndex,
                       const TTLTimer& requestTimer, std::string logonServer, std::string user)
    : domainName_(std::move(domainName)),
      log_(log),
      message_(message),
      core_(core),
      domain_(std::move(domain)),
      domainIndex_(domainIndex),
      timer_(std::max<int32_t>(0, requestTimer.getTimeRemaining() - 200)),
      logonServer_(std::move(logonServer)),
      user_(std::move(user)) {}

APXAGXComm::~APXAGXComm() { Join(); }

int32_t APXAGXComm::getNextAgentToUse(APXConfigSyncDomain& domain) { return domain.nextAgentIndex(); }

void APXAGXComm::Cancel() {
  std::lock_guard<std::mutex> g(linkLock_);
  cancelled_ = true;
  if (linkFd_ >= 0) ::shutdown(linkFd_, SHUT_RDWR);
}

void APXAGXComm::releaseFd() {
  std::lock_guard<std::mutex> g(linkLock_);
  if (linkFd_ >= 0) ::close(linkFd_);
  linkFd_ = -1;
}

int APXAGXComm::waitBudget(int64_t limitMs) const {
  const int64_t left = timer_.getTimeRemaining();
  return static_cast<int>(std::max<int64_t>(0, std::min(limitMs, left)));
}

std::string APXAGXComm::where(const APXConfigSyncAgent& agent) const {
  return domainName_ + "\\" + agent.name + ":" + std::to_string(agent.port);
}

APXAGXComm::Connect APXAGXComm::connectTo(const APXConfigSyncAgent& agent, int& fdOut) {
  const int budget = waitBudget(static_cast<int64_t>(core_.connectTimeout) * 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
  std::vector<ResolvedAddress> addrs;
  try {
    addrs = NameResolver::resolve(agent.name, static_cast<uint16_t>(agent.port), deadline);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "Connect problem for '" + where(agent) + "'");
    return Connect::Refused;
  }
  std::string lastError = "no address";
  for (const auto& a : addrs) {
    UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a.data(), a.length) != 0 && errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ASX_LOG(log_, 3, "Socket timeout for '" + where(agent) + "'");
      return Connect::TimedOut;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (n < 0 || soerr != 0) {
      lastError = std::strerror(soerr ? soerr : errno);
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Cancel cuts the socket through a descriptor of its own, so whoever
    // closes the link's descriptor never races with it.
    std::lock_guard<std::mutex> g(linkLock_);
    if (cancelled_) return Connect::Cancelled;
    linkFd_ = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    fdOut = fd.release();
    return Connect::Ok;
  }
  ASX_LOG(log_, 3, "Connect problem for '" + where(agent) + "': " + lastError);
  return Connect::Refused;
}

void APXAGXComm::runImpl() {
  const auto t0 = std::chrono::steady_clock::now();
  ASX_LOG(log_, 7,
          "Starting sync for domain '" + domainName_ + "'[" + std::to_string(domain_->type) + "], TTL: " +
              std::to_string(timer_.getTimeRemaining()) + " ms");
  const int32_t first = getNextAgentToUse(*domain_);
  if (first < 0) {
    ASX_LOG(log_, 3, "There is no agent for domain: '" + domainName_ + "'");
    return;
  }
  // The rotation's choice first, then the others in order; agents that
  // failed lately go last, so a domain with an agent down uses another.
  std::vector<std::shared_ptr<APXConfigSyncAgent>> order;
  const size_t n = domain_->agents.size();
  for (size_t i = 0; i < n; ++i) order.push_back(domain_->agents[(static_cast<size_t>(first) + i) % n]);
  std::stable_partition(order.begin(), order.end(), [](const auto& a) { return a->retryTimerExpired(); });

  for (const auto& agent : order) {
    if (timer_.isTimeout()) {
      ASX_LOG(log_, 3, "Thread " + domainName_ + " terminates because of timeout");
      return;
    }
    ASX_LOG(log_, 7, "Connecting to agent '" + where(*agent) + "'");
    int fd = -1;
    const Connect c = connectTo(*agent, fd);
    if (c == Connect::Cancelled) return;
    if (c != Connect::Ok) {
      syncStatus_.store(c == Connect::TimedOut ? E_SP_AGENT_TIMEOUT : E_NO_SYNC_AGENT, std::memory_order_release);
      agent->startRetryTimer(kAgentRetryMs);
      continue;
    }
    syncStatus_.store(E_NO_SYNC_AGENT, std::memory_order_release);
    exchange(fd, *agent, t0);
    releaseFd();
    return;
  }
}

void APXAGXComm::exchange(int fd, const APXConfigSyncAgent& agent, std::chrono::steady_clock::time_point t0) {
  std::unique_ptr<TlsStream> stream;
  try {
    UniqueFd guard(fd);
    const int64_t ioLimit = static_cast<int64_t>(core_.agentProcessTimeout) * 1000;
    TcpSocket::setTimeouts(fd, std::max(1, waitBudget(ioLimit)), std::max(1, waitBudget(ioLimit)));
    const Pkcs12Bundle bundle = Pkcs12Bundle::load(core_.tlsPkcs12Name, core_.tlsPkcs12Password);
    if (!bundle.certificate() || !bundle.privateKey())
      throw Error("No certificate with a private key in '" + core_.tlsPkcs12Name + "'");
    TlsSettings ts;
    ts.certificate = bundle.certificate();
    ts.privateKey = bundle.privateKey();
    ts.caList = CertificateTrust::caList(bundle, core_.tlsCAFile);
    ts.versions = core_.tlsProtocols;
    ts.peerUsage = CertificateTrust::Usage::Any;
    stream = TlsStream::connect(guard.release(), TlsContext::client(std::move(ts)));
    DeadlineStream link(*stream, [this, ioLimit] { return waitBudget(ioLimit); });
    message_.send(link);
    ASX_LOG(log_, 7, "Sync packet successfully sent to '" + where(agent) + "'");
    DynToken answer = DynToken::recv(link);
    if (dumpTokens_) answer.dump(log_, "Token from Agent");
    if (answer.getID() != MT::tokenID) {
      ASX_LOG(log_, 1, "Illegal message token (" + std::to_string(answer.getID()) + ") received from '" +
                           where(agent) + "'");
    } else {
      domainAnswer_ = answer.getDynToken(MT::eDomainResponseToken);
      if (answer.has(MT::eSyncUserToken)) agentUser_ = answer.getDynToken(MT::eSyncUserToken);
      agentHost_ = agent.name;
      const uint32_t agentStatus = domainAnswer_->getUInt(DomainResponseToken::eSyncStatus);
      ASX_LOG(log_, 7,
              std::string((agentStatus & E_SYNC_SUCCESS) ? "Proxy sync success" : "Proxy sync error") +
                  " for domain '" + domainName_ + "', time: " + std::to_string(msSince(t0)) + " ms");
      syncStatus_.store(kSyncDone, std::memory_order_release);
    }
  } catch (const std::exception& e) {
    domainAnswer_.reset();
    agentUser_.reset();
    bool cancelled;
    {
      std::lock_guard<std::mutex> g(linkLock_);
      cancelled = cancelled_;
    }
    if (isTimeout(e) || cancelled || timer_.isTimeout())
      syncStatus_.store(E_SP_AGENT_TIMEOUT, std::memory_order_release);
    ASX_LOG_EXC(log_, e, "Proxy sync error for domain '" + domainName_ + "', time: " + std::to_string(msSince(t0)) + " ms");
  }
  if (stream) stream->close();
}

}  // namespace asx
