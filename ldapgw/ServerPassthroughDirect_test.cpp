/*
 * Drives a real LDAPListener in mode 2 over loopback sockets, with the test playing both the
 * client and the directory. Bytes put in at one end are read back at the other and compared, while
 * a recorder attached to the log shows when decoding happens and when it has stopped. FakeRemote
 * must have its port before the fixture builds the configuration, and the listener must have
 * started before a client connects.
 */
#include "ldapgw/ServerPassthroughDirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "common/ber/LdapCaptures.h"
#include "ldapgw/LDAPListener.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using ldapcapture::bytes;

// A remote directory stand-in: accepts one connection and hands it out.
struct FakeRemote {
  UniqueFd listen{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  FakeRemote() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel picks a free port; getsockname then reads it back
    // for the configuration.
    socklen_t len = sizeof a;
    ::bind(listen.get(), reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen.get(), 4);
    ::getsockname(listen.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  UniqueFd accept() {
    pollfd p{listen.get(), POLLIN, 0};
    // Gives up after five seconds with an empty descriptor, which the caller has to check, instead
    // of blocking in accept() for good.
    if (::poll(&p, 1, 5000) != 1) return UniqueFd();
    UniqueFd fd(::accept(listen.get(), nullptr, nullptr));
    TcpSocket::setTimeouts(fd.get(), 3000, 3000);
    return fd;
  }
};

Bytes readN(int fd, size_t n) {
  Bytes out;
  while (out.size() < n) {
    uint8_t b[4096];
    // Asks for no more than is still missing, so that bytes of a following message stay in the
    // socket. A timeout or a close returns a short result, which fails the caller's comparison.
    const ssize_t r = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), b, b + r);
  }
  return out;
}

void put(int fd, const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

class ServerPassthroughDirectTest : public ::testing::Test {
 protected:
  ServerPassthroughDirectTest() {
    auto r = std::make_unique<test::SharedRecorder>();
    // The log owns the recorder after addTarget; rec_ only borrows it and is valid as long as log_
    // holds it.
    rec_ = r.get();
    log_->addTarget(std::move(r));
    config_.mode = 2;
    config_.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
    config_.modeLDAPHost = "127.0.0.1";
    config_.modeLDAPPort = static_cast<uint32_t>(remote_.port);
    config_.ldapTimeout = 2;
    listener_ = std::make_unique<LDAPListener>(log_, std::make_shared<const NaxLGW::Config>(config_), false);
    listener_->start();
    // Waits up to 3000 steps of 1 ms, about three seconds; each test then asserts that the
    // listener did start.
    for (int i = 0; i < 3000 && !listener_->started(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~ServerPassthroughDirectTest() override {
    listener_->requestStop();
    listener_->join();
  }
  std::shared_ptr<LogDispatcher> log_ = std::make_shared<LogDispatcher>();
  test::SharedRecorder* rec_ = nullptr;
  FakeRemote remote_;
  NaxLGW::Config config_;
  std::unique_ptr<LDAPListener> listener_;
};

TEST_F(ServerPassthroughDirectTest, BytesPassUnchangedAndUndecodableOnesEndTheDecoding) {
  ASSERT_TRUE(listener_->started());
  UniqueFd client(TcpSocket::connect("127.0.0.1", static_cast<int>(config_.listenerPortLDAP), 2000));
  TcpSocket::setTimeouts(client.get(), 3000, 3000);
  UniqueFd server = remote_.accept();
  ASSERT_GE(server.get(), 0);

  const Bytes bind = bytes(ldapcapture::kBindRequest);
  // Half a bind goes on at once: nothing waits for the rest.
  put(client.get(), Bytes(bind.begin(), bind.begin() + 10));
  EXPECT_EQ(readN(server.get(), 10), Bytes(bind.begin(), bind.begin() + 10));
  put(client.get(), Bytes(bind.begin() + 10, bind.end()));
  EXPECT_EQ(readN(server.get(), bind.size() - 10), Bytes(bind.begin() + 10, bind.end()));
  const Bytes answer = bytes(ldapcapture::kBindResponse);
  put(server.get(), answer);
  EXPECT_EQ(readN(client.get(), answer.size()), answer);
  // The bytes go on independently of their logging, so the log line has to be waited for. The
  // accepted bind also matters for what follows: without it, unframeable data would close the
  // connection.
  ASSERT_TRUE(rec_->waitFor(7, "BindResp resultCode: 0"));
  // The request came in two pieces of 10 and size - 10 bytes, yet is decoded and logged as one
  // message.
  EXPECT_EQ(rec_->count(7, "BindReq bindDN: uid=alice"), 1u);

  // Bytes that are no LDAP still pass; afterwards nothing is decoded or logged per read.
  const Bytes garbage = bytes("17030300051122334455");
  put(client.get(), garbage);
  EXPECT_EQ(readN(server.get(), garbage.size()), garbage);
  ASSERT_TRUE(rec_->waitFor(7, "without decoding it (data that is no LDAP)"));
  // Baseline for the rounds below: five well-formed binds and answers pass, and the total number
  // of lines must stay the same.
  const size_t lines = rec_->count("");
  for (int i = 0; i < 5; ++i) {
    put(client.get(), bind);
    EXPECT_EQ(readN(server.get(), bind.size()), bind);
    put(server.get(), answer);
    EXPECT_EQ(readN(client.get(), answer.size()), answer);
  }
  EXPECT_EQ(rec_->count(""), lines);
  EXPECT_EQ(rec_->count(1, "Packet analyse exception"), 1u);
  // The directory going away ends the client's connection.
  server = UniqueFd();
  uint8_t b;
  // Zero is an orderly close; a timeout would give -1 and fail here.
  EXPECT_EQ(::recv(client.get(), &b, 1, 0), 0);
  EXPECT_TRUE(rec_->waitFor(7, "Server disconnected."));
}

TEST_F(ServerPassthroughDirectTest, UnreachableDirectoryClosesTheClient) {
  ASSERT_TRUE(listener_->started());
  remote_.listen = UniqueFd();  // refused from now on
  UniqueFd client(TcpSocket::connect("127.0.0.1", static_cast<int>(config_.listenerPortLDAP), 2000));
  TcpSocket::setTimeouts(client.get(), 3000, 3000);
  uint8_t b;
  EXPECT_LE(::recv(client.get(), &b, 1, 0), 0);
  // A refused connect is expected to end in the general catch of wThreadProc, whose exception line
  // is awaited here, not in the level 7 line for a timeout.
  EXPECT_TRUE(rec_->waitFor(1, "failed"));
}

}  // namespace
}  // namespace asx
