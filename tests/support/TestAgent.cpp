#include "tests/support/TestAgent.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/token/DynTokenTables.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace asx::test {

TestAgent::TestAgent(Options o) : options_(std::move(o)) {
  context_ = testServerContext(CertificateTrust::Usage::Any, false, TestPki::shared().caPem());
  try {
    listenFd_ = listenLoopback(16, port_);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test agent: ") + e.what());
  }
  thread_ = std::thread([this] { serve(); });
}

TestAgent::~TestAgent() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  thread_.join();
  ::close(listenFd_);
  heldOpen_.clear();
}

std::vector<DynToken> TestAgent::received() const {
  std::lock_guard<std::mutex> g(m_);
  return received_;
}

std::vector<std::string> TestAgent::clientSubjects() const {
  std::lock_guard<std::mutex> g(m_);
  return subjects_;
}

bool TestAgent::waitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(m_);
  return changed_.wait_for(g, timeout, [&] { return received_.size() >= n; });
}

void TestAgent::serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void TestAgent::handle(int fd) {
  using MT = SyncMessageToken;
  TcpSocket::setTimeouts(fd, 5000, 5000);
  std::unique_ptr<TlsStream> s;
  try {
    s = TlsStream::accept(fd, std::static_pointer_cast<TlsContext>(context_));
    DynToken request = DynToken::recv(*s);
    std::string subject;
    if (X509Ptr peer = s->peerCertificate()) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(peer.get()), buf, sizeof buf);
      subject = buf;
    }
    {
      std::lock_guard<std::mutex> g(m_);
      received_.push_back(request);
      subjects_.push_back(subject);
    }
    changed_.notify_all();
    if (options_.silent) {
      // Keep the connection open, unanswered, until the client goes or the agent stops.
      std::lock_guard<std::mutex> g(m_);
      heldOpen_.push_back(std::move(s));
      return;
    }
    DynToken answer(options_.answerTokenId);
    DynToken domain(DomainResponseToken::tokenID);
    domain.setString(DomainResponseToken::eDomainName, std::string("as the agent names it"));
    domain.setString(DomainResponseToken::eDomainServer, options_.serverName);
    domain.setUInt(DomainResponseToken::eSyncStatus, options_.syncStatus);
    if (options_.answerTokenId == MT::tokenID) {
      answer.setDynToken(MT::eDomainResponseToken, domain);
      if (!options_.userSyncAttributes.empty()) {
        DynToken user(SyncUserToken::tokenID);
        user.setUInt(SyncUserToken::SyncType, 1);
        user.setStringArray(SyncUserToken::eSyncAttributes, options_.userSyncAttributes);
        answer.setDynToken(MT::eSyncUserToken, user);
      }
    }
    answer.send(*s);
    s->close();
  } catch (const std::exception&) {
    // A client that gave up or was refused: nothing to record.
  }
}

}  // namespace asx::test
