/*
 * Feeds literal request heads through parse() and checks the status refusal() picks and the length
 * bodyBytes() reports. No connection is involved; each table row is a complete head with its
 * expected results.
 */
#include "webconsole/host/RequestHead.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(RequestHeadTest, RefusalsBeforeTheBodyIsRead) {
  struct Case {
    const char* head;
    int refusal;
    uint64_t body;
  };
  // The loop below uses a limit of 100, so a length of 100 passes and 101 gives 413. The rows also
  // cover header case, padding around the value, repeated lengths and numbers that are negative,
  // malformed or too large for 64 bits.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0},
      {"POST /a HTTP/1.1\r\ncontent-length: 12\r\n\r\n", 0, 12},
      {"POST /a HTTP/1.1\r\nContent-Length:  100 \r\n\r\n", 0, 100},
      {"POST /a HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413, 101},
      {"POST /a HTTP/1.1\r\n\r\n", 411, 0},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411, 0},
      {"GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411, 0},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", 400, 3},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", 0, 2},
      {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, 0},
      {"POST /a HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400, 1},
      {"POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400, 0},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Encoding: gzip\r\n\r\n", 415, 2},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Encoding: identity\r\n\r\n", 0, 2},
      {"GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400, 5},
      {"GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    const RequestHead h = RequestHead::parse(c.head);
    EXPECT_EQ(h.refusal(100), c.refusal) << c.head;
    // With a bad length the stored value is only what parsing left behind, such as 1 for "1e3", so
    // the body column is not checked for those rows.
    if (!h.badLength) {
      EXPECT_EQ(h.bodyBytes(), c.body) << c.head;
    }
  }
}

TEST(RequestHeadTest, ExpectContinueIsFound) {
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nexpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  const RequestHead h = RequestHead::parse(head);
  EXPECT_TRUE(h.expectContinue);
  // The header is sent in lower case, so this proves both the case-blind match and that the offset
  // points at the name, not the value.
  EXPECT_EQ(head.substr(h.expectAt, 6), "expect");
  EXPECT_FALSE(RequestHead::parse("POST /a HTTP/1.1\r\nExpect: other\r\n\r\n").expectContinue);
}

}  // namespace
}  // namespace asx
