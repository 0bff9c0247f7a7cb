#include "proxy/ClientConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
