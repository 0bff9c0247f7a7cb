#include "common/ber/BerStream.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/ber/Asn1Node.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

TEST(BerStream, CompleteOnceAllBytesAreThere) {
  struct Case {
    const char* received;
    size_t position;
    bool complete;
    size_t total;  // bytes of the message when complete
  };
  const Case cases[] = {
      {"", 0, false, 0},
      {"30", 0, false, 0},
      {"3005 0201010a", 0, false, 0},  // 6 of 7
      {"3005 0201010a00", 0, true, 7},
      {"3005 0201010a00 30", 0, true, 7},  // the next message has begun
      {"ffff 3000", 2, true, 2},
      {"3000", 3, false, 0},  // position beyond the data
      {"3081", 0, false, 0},  // length octets still missing
      {"3081 05 0201010a", 0, false, 0},
      {"3081 05 0201010a00", 0, true, 8},
      {"3082 0005 0201010a00", 0, true, 9},
      {"3084 00000005 0201010a00", 0, true, 11},
      {"3083 000000", 0, true, 5},
  };
  for (const auto& c : cases) {
    const auto received = bytes(c.received);
    size_t position = c.position;
    std::vector<uint8_t> message{0x99};
    EXPECT_EQ(BerStream::fullPacketAvailable(received, position, message), c.complete) << c.received;
    if (c.complete) {
      EXPECT_EQ(position, c.position + c.total) << c.received;
      EXPECT_EQ(message, std::vector<uint8_t>(received.begin() + static_cast<std::ptrdiff_t>(c.position),
                                              received.begin() + static_cast<std::ptrdiff_t>(c.position + c.total)))
          << c.received;
    } else {
      EXPECT_EQ(position, c.position) << c.received;
      EXPECT_EQ(message, std::vector<uint8_t>{0x99}) << c.received;
    }
  }
}

TEST(BerStream, CutsTheMessagesOfACapturedConnection) {
  auto received = bytes(std::string(ldapcapture::kBindRequest) + std::string(ldapcapture::kSearchRequest) +
                        std::string(ldapcapture::kUnbindRequest));
  std::vector<std::vector<uint8_t>> got;
  size_t position = 0;
  std::vector<uint8_t> message;
  // Fed one byte at a time, as a slow client sends them.
  std::vector<uint8_t> buffer;
  for (uint8_t b : received) {
    buffer.push_back(b);
    while (BerStream::fullPacketAvailable(buffer, position, message)) got.push_back(message);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], bytes(ldapcapture::kBindRequest));
  EXPECT_EQ(got[1], bytes(ldapcapture::kSearchRequest));
  EXPECT_EQ(got[2], bytes(ldapcapture::kUnbindRequest));
  EXPECT_EQ(position, received.size());
}

TEST(BerStream, RefusesWhatNoLdapPeerSends) {
  const std::pair<const char*, const char*> cases[] = {
      {"0401 41", "Illegal BER start"},
      {"6000", "Illegal BER start"},
      {"3080 020101 0000", "Illegal BER length"},
      {"3085 0000000001 00", "Illegal BER length"},
      {"30ff", "Illegal BER length"},
      {"3083 500001", "BER message too long"},  // refused before the content arrives
      {"3084 ffffffff", "BER message too long"},
  };
  for (auto [hex, error] : cases) {
    const auto received = bytes(hex);
    size_t position = 0;
    std::vector<uint8_t> message;
    try {
      BerStream::fullPacketAvailable(received, position, message);
      ADD_FAILURE() << hex;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), error) << hex;
    }
    EXPECT_EQ(position, 0u) << hex;
  }
  // The largest content taken.
  std::vector<uint8_t> big{0x30, 0x83, 0x50, 0x00, 0x00};
  big.resize(big.size() + Asn1Limits::kLdapMessageContent, 0x00);
  size_t position = 0;
  std::vector<uint8_t> message;
  EXPECT_TRUE(BerStream::fullPacketAvailable(big, position, message));
  EXPECT_EQ(message.size(), big.size());
}

}  // namespace
}  // namespace asx
