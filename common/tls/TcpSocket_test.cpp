#include "common/tls/TcpSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/TestServer.h"

namespace asx {
namespace {

// The address accept gives and the peer's own name of the descriptor read
// the same: listeners log one or the other for the same client.
TEST(TcpSocket, EndpointTextOfAnAcceptedAddressIsThePeerEndpoint) {
  int port = 0;
  const int listener = test::listenLoopback(1, port);
  const int client = TcpSocket::connect("127.0.0.1", port, 2000);
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLength);
  ASSERT_GE(accepted, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string text = TcpSocket::endpointText(from);
  EXPECT_EQ(text, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(text, TcpSocket::peerEndpoint(accepted));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// A name is looked up within the connect's time-out, a number needs no
// lookup, and a name that does not resolve is said to be one.
TEST(TcpSocket, ConnectResolvesNamesWithinItsTimeOut) {
  int port = 0;
  const int listener = test::listenLoopback(4, port);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const int fd = TcpSocket::connect(host, port, 2000);
    EXPECT_GE(fd, 0) << host;
    ::close(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  try {
    TcpSocket::connect("no-such-host.invalid", port, 1500);
    ADD_FAILURE() << "an unknown name connected";
  } catch (const ConnectTimeout&) {
    ADD_FAILURE() << "a name that does not resolve is no connect time-out";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot resolve host 'no-such-host.invalid'"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000)) << "the time-out bounds the lookup";
  ::close(listener);
}

TEST(TcpSocket, EndpointTextOfFixedAddresses) {
  struct Case {
    uint32_t address;
    uint16_t port;
    const char* text;
  } cases[] = {
      {0x7F000001, 1812, "127.0.0.1:1812"},
      {0x00000000, 0, "0.0.0.0:0"},
      {0xFFFFFFFF, 65535, "255.255.255.255:65535"},
      {0x0A010203, 389, "10.1.2.3:389"},
  };
  for (const auto& c : cases) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(c.address);
    a.sin_port = htons(c.port);
    EXPECT_EQ(TcpSocket::endpointText(a), c.text);
  }
}

TEST(TcpSocket, ListenAddressIsTheConfiguredInterfaceOrEveryAddress) {
  EXPECT_EQ(TcpSocket::endpointText(TcpSocket::listenAddress("", 2003)), "0.0.0.0:2003");
  EXPECT_EQ(TcpSocket::endpointText(TcpSocket::listenAddress("127.0.0.1", 1812)), "127.0.0.1:1812");
  EXPECT_EQ(TcpSocket::endpointText(TcpSocket::listenAddress(" 10.1.2.3 ", 389)), "10.1.2.3:389");
  for (const char* bad : {"localhost", "eth0", "10.1.2", "::1", "127.0.0.1:2003"}) {
    try {
      TcpSocket::listenAddress(bad, 2003);
      ADD_FAILURE() << bad << " taken";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("listenerInterface '") + bad + "' is not an IPv4 address"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(TcpSocket::listenAddress("", 0), Error);
  EXPECT_THROW(TcpSocket::listenAddress("", 65536), Error);
}

}  // namespace
}  // namespace asx
