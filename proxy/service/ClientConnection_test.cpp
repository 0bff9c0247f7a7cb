#include "proxy/service/ClientConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/tls/TcpSocket.h"

namespace asx {
namespace {

struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
};

// What the peer sees of the connection: true when it ended (end of stream).
bool peerSeesEnd(int peer) {
  char c;
  timeval tv{0, 200000};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::recv(peer, &c, 1, 0) == 0;
}

TEST(ClientConnection, CutOffOnlyWhileTheRequestIsRead) {
  enum class Before { Nothing, RequestRead, Closed };
  struct Case {
    const char* name;
    Before before;
    bool cut;
  } cases[] = {
      {"still reading", Before::Nothing, true},
      {"request read", Before::RequestRead, false},
      {"closed", Before::Closed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ClientConnection conn(p.ours);
    if (c.before == Before::RequestRead) conn.requestRead();
    if (c.before == Before::Closed) conn.close();
    EXPECT_EQ(conn.idleWhileReading().has_value(), c.cut) << "told only while reading";
    EXPECT_EQ(conn.cutOff(), c.cut);
    EXPECT_FALSE(conn.idleWhileReading()) << "nor once cut off";
    EXPECT_EQ(conn.wasCutOff(), c.cut);
    EXPECT_FALSE(conn.cutOff()) << "once only";
    if (c.before == Before::RequestRead) {
      ASSERT_EQ(::send(p.peer, "x", 1, 0), 1);
      char b = 0;
      EXPECT_EQ(::recv(conn.fd(), &b, 1, 0), 1) << "a connection being served is left alone";
    } else {
      EXPECT_TRUE(peerSeesEnd(p.peer));
    }
    if (c.cut) {
      EXPECT_GE(conn.fd(), 0) << "cut off, but the worker closes the descriptor";
    }
  }
}

// An accepted TCP connection on 127.0.0.1 and its client.
struct TcpPair {
  UniqueFd client;
  int ours = -1;
  TcpPair() {
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(server.get(), 1), 0);
    EXPECT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = UniqueFd(TcpSocket::connect("127.0.0.1", ntohs(a.sin_port), 2000));
    ours = ::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Silence counts from the last data either way: a client that waits for our
// part of the handshake is not idle, however long ago it sent.
TEST(ClientConnection, IdleTimeCountsFromTheLastDataEitherWay) {
  TcpPair p;
  ClientConnection conn(p.ours);
  ASSERT_EQ(::send(p.client.get(), "h", 1, 0), 1);
  char b = 0;
  ASSERT_EQ(::recv(conn.fd(), &b, 1, 0), 1);
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(conn.idleWhileReading());
  EXPECT_GE(*conn.idleWhileReading(), 250u) << "the client has sent nothing since";
  ASSERT_EQ(::send(conn.fd(), "s", 1, 0), 1);  // our answer
  const auto answered = std::chrono::steady_clock::now();
  const std::optional<uint32_t> idle = conn.idleWhileReading();
  const auto sinceAnswer =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count();
  ASSERT_TRUE(idle);
  EXPECT_LE(*idle, static_cast<uint32_t>(sinceAnswer) + 20)  // the kernel counts in jiffies
      << "silent only since our answer, not since the client's byte "
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent).count() << " ms earlier";
}

// Data that waits unread in the socket is ours to handle: its client is not
// idle, however long ago it sent (the worker's thread may run late).
TEST(ClientConnection, UnreadDataIsNotIdleTime) {
  TcpPair p;
  ClientConnection conn(p.ours);
  ASSERT_EQ(::send(p.client.get(), "hello", 5, 0), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(conn.idleWhileReading());
  EXPECT_EQ(*conn.idleWhileReading(), 0u) << "five bytes wait for the worker";
  char b[5];
  ASSERT_EQ(::recv(conn.fd(), b, sizeof b, 0), 5);
  ASSERT_TRUE(conn.idleWhileReading());
  EXPECT_GE(*conn.idleWhileReading(), 250u) << "once read, the client's silence counts from its data";
}

// The descriptor number of a closed connection is soon used again: a late
// cut-off must never reach the new owner.
TEST(ClientConnection, LateCutOffNeverTouchesAReusedDescriptor) {
  Pair first;
  ClientConnection conn(first.ours);
  const int number = conn.fd();
  conn.close();
  EXPECT_EQ(conn.fd(), -1);
  Pair second;
  ASSERT_EQ(second.ours, number) << "the lowest free number is reused";
  EXPECT_FALSE(conn.cutOff());
  ASSERT_EQ(::send(second.peer, "y", 1, 0), 1);
  char b = 0;
  EXPECT_EQ(::recv(second.ours, &b, 1, 0), 1);
  ::close(second.ours);
}

// The listener's cut-off races the worker's end of reading and close.
TEST(ClientConnection, CutOffRacesTheWorker) {
  for (int i = 0; i < 200; ++i) {
    Pair p;
    ClientConnection conn(p.ours);
    std::thread listener([&] { conn.cutOff(); });
    if (i % 2) conn.requestRead();
    conn.close();
    listener.join();
    EXPECT_EQ(conn.fd(), -1);
  }
}

}  // namespace
}  // namespace asx
