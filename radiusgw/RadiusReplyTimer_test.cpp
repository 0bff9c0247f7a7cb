#include "radiusgw/RadiusReplyTimer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "radiusgw/RadiusTestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using radiustest::UdpClient;

TEST(RadiusReplyTimer, SendsByDueTimeAndDropsBeyondItsBound) {
  auto log = std::make_shared<LogDispatcher>();
  UdpClient peer;
  auto socket = std::make_shared<const UniqueFd>(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(peer.localPort()));
  std::mutex m;
  std::vector<std::string> told;
  auto reply = [&](const std::string& octets) {
    RadiusReplyTimer::Reply r;
    r.socket = socket;
    r.client = to;
    r.octets.assign(octets.begin(), octets.end());
    r.done = [&m, &told](std::span<const uint8_t> sent) {
      std::lock_guard<std::mutex> g(m);
      told.push_back(sent.empty() ? "dropped" : std::string(sent.begin(), sent.end()));
    };
    return r;
  };
  {
    RadiusReplyTimer timer(log, 3);
    const auto now = RadiusReplyTimer::Clock::now();
    ASSERT_TRUE(timer.schedule(now + 400ms, reply("late")));
    ASSERT_TRUE(timer.schedule(now + 100ms, reply("early")));
    ASSERT_TRUE(timer.schedule(now + 60s, reply("never")));
    EXPECT_FALSE(timer.schedule(now, reply("beyond the bound"))) << "three wait already";
    auto first = peer.receiveFrom(5000ms);
    auto second = peer.receiveFrom(5000ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, "early");
    EXPECT_EQ(second->first, "late");
    EXPECT_EQ(timer.pending(), 1u);
  }  // the end drops what still waits, and says so
  EXPECT_EQ(told, (std::vector<std::string>{"early", "late", "dropped"}));
  EXPECT_FALSE(peer.receiveFrom(100ms));
}

}  // namespace
}  // namespace asx
