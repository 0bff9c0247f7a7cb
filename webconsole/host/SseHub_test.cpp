/*
 * Drives the hub without a server or threads: responses are plain local objects, their content
 * provider is called by hand, and destroying one stands for a client that leaves. The hub is
 * declared before the responses in each test because their release callbacks call back into it.
 */
#include "webconsole/host/SseHub.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(SseHubTest, StreamsAreBoundedAndAGoneClientTakesNoMessages) {
  SseHub hub(2);
  // Optional, so that the response can be destroyed in mid-test while the others stay open.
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

// What one call of the stream's provider sends.
std::string serveOnce(httplib::Response& res, bool* ended = nullptr) {
  std::string out;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  sink.done = [&] {
    if (ended) *ended = true;
  };
  sink.is_writable = [] { return true; };
  // Runs serve() once on this thread. With nothing queued it would wait out its one-second
  // timeout, so the tests call it only when a message is pending.
  res.content_provider_(0, 0, sink);
  return out;
}

TEST(SseHubTest, PushesReachTheirOwnerInOrderAndASlowQueueKeepsTheNewest) {
  SseHub hub(8, 2);
  httplib::Response x, y, x2, x3;
  ASSERT_TRUE(hub.open(x, "x"));
  ASSERT_TRUE(hub.open(y, "y"));
  ASSERT_TRUE(hub.open(x2, "x"));
  EXPECT_FALSE(hub.open(x3, "x")) << "two streams of one owner at most";
  EXPECT_EQ(hub.openStreams("x"), 2u);
  EXPECT_EQ(hub.owners(), (std::vector<std::string>{"x", "y"}));
  for (int i = 1; i <= 300; ++i) hub.push("x", std::to_string(i));
  hub.pushAll("all");
  // 300 numbers and "all" make 301 messages for 256 places, so the oldest 45 go: 46 to 300 remain,
  // which is 255 numbers, and then "all".
  std::string want;
  for (int i = 300 - static_cast<int>(SseSubscriber::kMaxQueued) + 2; i <= 300; ++i)
    want += "data: " + std::to_string(i) + "\n\n";
  want += "data: all\n\n";
  EXPECT_EQ(serveOnce(x), want) << "the oldest are dropped, the rest keep their order";
  EXPECT_EQ(serveOnce(y), "data: all\n\n");
  // Bytes bound the queue too; the newest message always stays.
  const std::string big(SseSubscriber::kMaxQueuedBytes / 3, 'b');
  // Each message is 1398101 + 1 digit + 8 framing bytes = 1398110. Three need 4194330, just over
  // the bound of 4194304, so only two fit.
  for (int i = 0; i < 4; ++i) hub.push("y", big + std::to_string(i));
  const std::string got = serveOnce(y);
  EXPECT_LE(got.size(), SseSubscriber::kMaxQueuedBytes);
  // A plain true/false check, so that a failure prints the size and not megabytes of text.
  EXPECT_TRUE(got == "data: " + big + "2\n\ndata: " + big + "3\n\n") << "the two newest; " << got.size() << " bytes";
  // An ended owner's streams send what is queued, then end regularly.
  hub.push("x", "last");
  hub.endOwner("x");
  hub.push("x", "after the end");
  bool ended = false;
  // x2 has not been served before, so its old backlog comes first and only the prefix is checked.
  // x was drained above and holds just "last".
  EXPECT_EQ(serveOnce(x2, &ended).substr(0, 6), "data: ");
  EXPECT_TRUE(ended);
  ended = false;
  EXPECT_EQ(serveOnce(x, &ended), "data: last\n\n");
  EXPECT_TRUE(ended);
}

TEST(SseHubTest, TheClosedListenerCountsTheOwnersStreamsLeft) {
  SseHub hub(8);
  std::vector<std::pair<std::string, size_t>> closed;
  hub.setClosedListener([&](const std::string& owner, size_t left) { closed.emplace_back(owner, left); });
  auto a = std::make_unique<httplib::Response>(), b = std::make_unique<httplib::Response>();
  ASSERT_TRUE(hub.open(*a, "s"));
  ASSERT_TRUE(hub.open(*b, "s"));
  a.reset();
  b.reset();
  // The stream being closed is no longer counted, so the first close reports 1 and the second 0.
  EXPECT_EQ(closed, (std::vector<std::pair<std::string, size_t>>{{"s", 1}, {"s", 0}}));
}

}  // namespace
}  // namespace asx
