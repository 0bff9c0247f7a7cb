#include "webconsole/host/SseHub.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(SseHubTest, StreamsAreBoundedAndAGoneClientTakesNoMessages) {
  SseHub hub(2);
  std::optional<httplib::Response> a(std::in_place);
  httplib::Response b, c;
  auto sa = hub.open(*a);
  auto sb = hub.open(b);
  ASSERT_TRUE(sa);
  ASSERT_TRUE(sb);
  EXPECT_FALSE(hub.open(c)) << "a third stream is over the bound";
  EXPECT_EQ(hub.openStreams(), 2u);
  // The library releases a stream's provider when its client has gone.
  a.reset();
  EXPECT_EQ(hub.openStreams(), 1u);
  EXPECT_TRUE(sa->gone());
  sa->write("lost");  // does nothing, and does not fail
  hub.pushAll("x");
  EXPECT_FALSE(sb->gone());
  hub.stop();
  EXPECT_TRUE(sb->gone());
  httplib::Response d;
  EXPECT_FALSE(hub.open(d)) << "no stream after the stop";
}

}  // namespace
}  // namespace asx
