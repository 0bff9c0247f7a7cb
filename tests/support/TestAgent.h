#pragma once
// A sync agent for tests: a TLS server on 127.0.0.1 (the test PKI's server
// certificate, clients must chain to the test CA) that reads one token per
// connection, records it with the client's certificate subject, and answers
// as an agent does: a SyncMessageToken with a DomainResponseToken and, when
// asked, a user token. Silent mode reads the token and never answers (the
// connection stays open until the client gives up). Stopped on destruction.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/token/DynToken.h"

namespace asx {
class TlsStream;
}

namespace asx::test {

class TestAgent {
 public:
  struct Options {
    std::string serverName = "agent";      // eDomainServer of the answers
    uint32_t syncStatus = 0x10000;         // E_SYNC_SUCCESS
    bool silent = false;
    uint32_t answerTokenId = 1;            // another ID makes an illegal answer
    std::vector<std::string> userSyncAttributes;  // when not empty, a user token with these eSyncAttributes
  };

  explicit TestAgent(Options o);
  TestAgent() : TestAgent(Options{}) {}
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  int port() const { return port_; }
  // The tokens received so far, in order.
  std::vector<DynToken> received() const;
  // Subjects of the client certificates, one per received token.
  std::vector<std::string> clientSubjects() const;
  // Waits until at least n tokens were received.
  bool waitReceived(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(int fd);

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::shared_ptr<void> context_;  // the TLS server context
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<DynToken> received_;       // guarded by m_
  std::vector<std::string> subjects_;    // guarded by m_
  std::vector<std::unique_ptr<TlsStream>> heldOpen_;  // silent connections, guarded by m_
  bool stop_ = false;                    // guarded by m_
  std::thread thread_;
};

}  // namespace asx::test
