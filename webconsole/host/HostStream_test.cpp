#include "webconsole/host/HostStream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace asx {
namespace {

using namespace std::chrono_literals;

// A plain connection over a socket pair: the stream writes to one end, the
// test reads the other.
struct Pair {
  int peer = -1;
  std::unique_ptr<HostConnection> conn;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_unique<HostConnection>(fds[0], nullptr, nullptr);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  bool arrived() const {
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::string take() {
    std::string out;
    char b[65536];
    while (arrived()) {
      const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
};


// Head and body of an answer leave together; a large body is not held back
// in the gathering, and nothing gathered is lost at the stream's end.
TEST(HostStream, GathersAnAnswerUntilFlushed) {
  Pair p;
  {
    HostStream s(*p.conn, HostConnection::Clock::now() + 30s, 30s, 1 << 20);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    EXPECT_EQ(s.write(head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(s.write("{}", 2), 2);
    EXPECT_FALSE(p.arrived()) << "nothing is sent before the answer is whole";
    EXPECT_TRUE(s.flush());
    EXPECT_EQ(p.take(), head + "{}");

    const std::string big(40000, 'x');
    EXPECT_EQ(s.write("head", 4), 4);
    EXPECT_EQ(s.write(big.data(), big.size()), static_cast<ssize_t>(big.size()));
    std::string got;
    for (int i = 0; i < 1000 && got.size() < big.size() + 4; ++i) got += p.take();
    EXPECT_EQ(got, "head" + big) << "in order, without a flush";
    EXPECT_EQ(s.write("tail", 4), 4);
  }
  EXPECT_EQ(p.take(), "tail") << "the stream's end sends what it gathered";
}

// An event stream's writes go out at once; a read first sends what waits
// (an interim answer before the body it asks for).
TEST(HostStream, StreamsAndReadsDoNotWaitForAFlush) {
  Pair p;
  {
    HostStream s(*p.conn, HostConnection::Clock::now() + 30s, 30s, 1 << 20);
    EXPECT_EQ(s.write("HTTP/1.1 100 Continue\r\n\r\n", 25), 25);
    const char body[] = "abc";
    ASSERT_EQ(::send(p.peer, body, 3, 0), 3);
    char b[3];
    EXPECT_EQ(s.read(b, 3), 3);
    EXPECT_EQ(p.take(), "HTTP/1.1 100 Continue\r\n\r\n");

    HostStream::markCurrentStreaming();
    EXPECT_EQ(s.write("data: 1\n\n", 9), 9);
    EXPECT_EQ(p.take(), "data: 1\n\n");
  }
}

// A peer that has gone fails the flush, as it failed the write before.
TEST(HostStream, AFlushToAClosedPeerFails) {
  Pair p;
  HostStream s(*p.conn, HostConnection::Clock::now() + 30s, 2s, 1 << 20);
  ::close(p.peer);
  p.peer = -1;
  EXPECT_EQ(s.write("HTTP/1.1 200 OK\r\n\r\n", 19), 19);
  EXPECT_FALSE(s.flush());
  EXPECT_TRUE(s.flush()) << "nothing is left to send";
}

}  // namespace
}  // namespace asx
