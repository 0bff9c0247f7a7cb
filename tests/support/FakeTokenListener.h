#pragma once
// A token-protocol listener of ours for tests of clients: TLS with the test
// PKI's server certificate and a required client certificate on a free
// 127.0.0.1 port. Every accepted connection runs the test's script on a
// thread of its own, which reads and sends tokens as the row of a test
// wants; every token read is recorded. Stopped on destruction, which waits
// for the scripts (each read gives up after a few seconds).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/token/DynToken.h"
#include "common/tls/TlsStream.h"
#include "common/util/WakeEvent.h"

namespace asx::test {

class FakeTokenListener {
 public:
  class Connection {
   public:
    // The next token of the client, recorded; throws when none comes in time.
    DynToken read();
    void send(const DynToken& token);
    // True when the client closed the connection (or went silent) within timeout.
    bool waitClosed(std::chrono::milliseconds timeout);

   private:
    friend class FakeTokenListener;
    Connection(FakeTokenListener& owner, TlsStream& stream) : owner_(owner), stream_(stream) {}
    FakeTokenListener& owner_;
    TlsStream& stream_;
  };
  using Script = std::function<void(Connection&)>;

  explicit FakeTokenListener(Script script);
  ~FakeTokenListener();
  FakeTokenListener(const FakeTokenListener&) = delete;
  FakeTokenListener& operator=(const FakeTokenListener&) = delete;

  int port() const { return port_; }
  std::vector<DynToken> received() const;
  // Waits until n tokens were read, or timeout; true when they were.
  bool waitReceived(size_t n, std::chrono::milliseconds timeout) const;
  // Texts of what the scripts threw (a read that timed out, a broken connection).
  std::vector<std::string> errors() const;
  // Waits until every accepted connection's script has ended.
  bool waitScriptsDone(std::chrono::milliseconds timeout) const;

  // A reply as the gateway service sends it: status, authentication status
  // and message, the user's variables, groups "staff", one sync domain.
  static DynToken reply(uint32_t status, uint32_t authStatus, const std::string& message,
                        const std::vector<std::string>& variables);
  static DynToken event(uint32_t id, const std::string& data);
  // eReturnData of the event answer a client sent.
  static std::string answerOf(const DynToken& token);
  // The variables (eSyncAttributes) and OTP enrolment data of a request.
  static std::vector<std::string> variablesOf(const DynToken& request);
  static std::string enrolmentDataOf(const DynToken& request);
  static std::string messageIdOf(const DynToken& request);

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  WakeEvent stop_;
  std::shared_ptr<TlsContext> context_;
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<DynToken> received_;    // guarded by m_
  std::vector<std::string> errors_;   // guarded by m_
  size_t running_ = 0;                // guarded by m_
  std::vector<std::thread> workers_;  // accept thread only
  std::thread acceptor_;
};

}  // namespace asx::test
