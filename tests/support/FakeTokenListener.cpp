/*
 * Accepts TLS clients on a loopback port and runs the test's script for each. The accept thread
 * hands every connection to a new worker, which does the handshake and calls the script with a
 * Connection. Tokens read and errors caught are stored under m_, and changed_ wakes the test
 * thread in its wait functions. The static functions build the nested tokens a script sends and
 * pick values out of those a client sent.
 */
#include "tests/support/FakeTokenListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/tls/TcpSocket.h"
#include "common/token/DynTokenTables.h"
#include "tests/support/TestServer.h"

namespace asx::test {

using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using DT = DomainResponseToken;
using ET = EventToken;

FakeTokenListener::FakeTokenListener(Script script) : script_(std::move(script)) {
  // As the service does: clients offer the session of their last call.
  context_ = testServerContext(CertificateTrust::Usage::TlsClient, true);
  listenFd_ = listenLoopback(64, port_);
  // Started last, because the loop uses the socket and its workers use the TLS context.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeTokenListener::~FakeTokenListener() {
  stop_.signal();
  // The accept thread ends first: it alone adds to workers_, so the list can then be walked
  // without a lock. The listening socket is closed once nothing polls it.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

void FakeTokenListener::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before accepting, so a connection still queued at the stop is not served.
    if (p[1].revents) return;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard<std::mutex> g(m_);
      // Counted before the thread exists; otherwise waitScriptsDone could see zero between the
      // accept and the start of the worker.
      ++running_;
    }
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void FakeTokenListener::serve(int fd) {
  try {
    TcpSocket::setTimeouts(fd, 8000, 8000);
    // The handshake has one deadline of 8 seconds for the whole of it, apart from the socket
    // time-outs set above.
    auto stream = TlsStream::accept(fd, context_, TlsStream::Clock::now() + std::chrono::seconds(8));
    // Holds only references to the stream and the listener, so a script must not keep it after
    // returning.
    Connection c(*this, *stream);
    script_(c);
    stream->close();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(m_);
    errors_.push_back(e.what());
  }
  // Runs after a failure as well, so a script that threw also counts as ended. The lock of the
  // catch block is released by now, which matters as m_ is not recursive.
  std::lock_guard<std::mutex> g(m_);
  --running_;
  changed_.notify_all();
}

DynToken FakeTokenListener::Connection::read() {
  // Received before taking the lock: a client that is slow to send would otherwise block the other
  // workers and the test thread.
  DynToken t = DynToken::recv(stream_);
  std::lock_guard<std::mutex> g(owner_.m_);
  owner_.received_.push_back(t);
  owner_.changed_.notify_all();
  return t;
}

void FakeTokenListener::Connection::send(const DynToken& token) { token.send(stream_); }

bool FakeTokenListener::Connection::waitClosed(std::chrono::milliseconds timeout) {
  pollfd p{stream_.fd(), POLLIN, 0};
  // Zero means nothing arrived in time, so the connection counts as still open.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint8_t b;
  try {
    // Zero bytes is an orderly end. A byte of data gives false and is used up, so a later read()
    // would miss it.
    return stream_.readSome(std::span<uint8_t>(&b, 1)) == 0;
  } catch (const std::exception&) {
    // A connection that breaks instead of closing in order counts as closed too.
    return true;
  }
}

std::vector<DynToken> FakeTokenListener::received() const {
  std::lock_guard<std::mutex> g(m_);
  return received_;
}

bool FakeTokenListener::waitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(m_);
  // Counts the tokens of all connections together since the start, and returns at once when n were
  // already read.
  return changed_.wait_for(g, timeout, [&] { return received_.size() >= n; });
}

std::vector<std::string> FakeTokenListener::errors() const {
  std::lock_guard<std::mutex> g(m_);
  return errors_;
}

bool FakeTokenListener::waitScriptsDone(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(m_);
  // Also true before the first connection is accepted, so a test should first wait for something
  // the client did, for instance with waitReceived.
  return changed_.wait_for(g, timeout, [&] { return running_ == 0; });
}

DynToken FakeTokenListener::reply(uint32_t status, uint32_t authStatus, const std::string& message,
                                  const std::vector<std::string>& variables) {
  // Only the two status values, the message and the variables come from the caller; the user, the
  // group and the domain entry are fixed. The inner tokens are filled first and then set into the
  // outer message.
  DynToken user(UT::tokenID);
  user.setString(UT::eUser, std::string("alice"));
  user.setString(UT::ePassword, std::string(""));
  user.setStringArray(UT::eGroups, std::vector<std::string>{"staff"});
  user.setString(UT::eGivenName, std::string("Alice"));
  user.setString(UT::eSurname, std::string("Example"));
  user.setStringArray(UT::eSyncAttributes, variables);
  DynToken verdict(PT::tokenID);
  verdict.setUInt(PT::eStatus, status);
  verdict.setUInt(PT::eAuthStatus, authStatus);
  verdict.setString(PT::eAuthMessage, message);
  verdict.setUInt(PT::eAuthPolicyValue, 0);
  DynToken d(DT::tokenID);
  d.setString(DT::eDomainName, std::string("corp"));
  d.setString(DT::eDomainServer, std::string("agent1"));
  d.setUInt(DT::eSyncStatus, 0x00020005);
  DynToken out(MT::tokenID);
  out.setDynToken(MT::eSyncUserToken, user);
  out.setDynToken(MT::eProxyResponseToken, verdict);
  // The domain results are an array even for a single domain, unlike the user and verdict tokens.
  out.setDynTokenArray(MT::eDomainResponsesToken, std::vector<DynToken>{d});
  return out;
}

DynToken FakeTokenListener::event(uint32_t id, const std::string& data) {
  DynToken ev(ET::tokenID);
  ev.setUInt(ET::eEventID, id);
  ev.setString(ET::eEventData, data);
  DynToken out(MT::tokenID);
  out.setDynToken(MT::eEventToken, ev);
  return out;
}

std::string FakeTokenListener::answerOf(const DynToken& token) {
  // The client's answer has the same nesting as event() builds: an event token inside the message
  // token.
  return token.getDynToken(MT::eEventToken).getString(ET::eReturnData, true);
}

std::vector<std::string> FakeTokenListener::variablesOf(const DynToken& request) {
  // Requests carry the variables in the same field of the user token that reply() fills.
  return request.getDynToken(MT::eSyncUserToken).getStringArray(UT::eSyncAttributes, false);
}

std::string FakeTokenListener::enrolmentDataOf(const DynToken& request) {
  return request.getDynToken(MT::eSyncUserToken).getString(UT::eOTPEnrollmentData, false);
}

std::string FakeTokenListener::messageIdOf(const DynToken& request) {
  // The message ID sits on the outer token itself, not in the user token.
  return request.getString(MT::eSyncMessageID, true);
}

}  // namespace asx::test
