#include "radiusgw/EAPMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusTestVectors.h"

namespace asx::NaxRadius {
namespace {

namespace v = vectors;
using Code = EAPMessage::EAPCode;
using Type = EAPMessage::EAPAuthType;

std::vector<uint8_t> hex(std::string_view h) { return BH::hexToByteArray(h); }
std::vector<uint8_t> B(std::initializer_list<int> l) { return {l.begin(), l.end()}; }

std::vector<size_t> valueSizes(const std::vector<RadiusAttribute>& attrs) {
  std::vector<size_t> s;
  for (const auto& a : attrs) {
    EXPECT_EQ(a.type(), RadiusAttributeType::EAP_MESSAGE);
    s.push_back(a.value().size());
  }
  return s;
}

TEST(EAPMessage, ParseTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint8_t code, type;
    int32_t length, header;
    size_t data;
    bool tls, more;
  } cases[] = {
      {"Success", B({3, 9, 0, 4}), 3, 0, 4, 4, 0, false, false},
      {"Failure with octets after Length", B({4, 9, 0, 4, 7, 7}), 4, 0, 4, 4, 0, false, false},
      {"Identity", B({2, 1, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'}), 2, 1, 10, 5, 5, false, false},
      {"Length 3: empty data", B({2, 1, 0, 3, 1, 'x'}), 2, 1, 3, 5, 0, false, false},
      {"Length shorter than the header", B({2, 1, 0, 5, 4, 16, 1, 2}), 2, 4, 5, 5, 0, false, false},
      {"TTLS Start", B({1, 2, 0, 6, 21, 0x20}), 1, 21, 6, 6, 0, true, false},
      {"TTLS L+M, Length 10", B({2, 5, 0, 10, 21, 0xC0, 0, 0, 5, 0x88}), 2, 21, 10, 10, 0, true, true},
      {"PEAP with data", B({2, 5, 0, 8, 25, 0x01, 0x16, 0x03}), 2, 25, 8, 6, 2, true, false},
      {"unknown code: no type", B({9, 5, 0, 6, 21, 0x80}), 9, 0, 6, 4, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = EAPMessage::fromBytes(c.in);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, c.code);
    EXPECT_EQ(m->identifier, c.in[1]);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->length, c.length);
    EXPECT_EQ(m->headerLength, c.header);
    EXPECT_EQ(m->data.size(), c.data);
    EXPECT_EQ(m->tlsForm, c.tls);
    EXPECT_EQ(m->moreFragments, c.more);
  }
  EXPECT_EQ(EAPMessage::fromBytes(B({2, 1, 0})), std::nullopt);
  EXPECT_EQ(EAPMessage::fromBytes({}), std::nullopt);
  EXPECT_EQ(EAPMessage::fromBytes(B({2, 5, 0, 10, 21, 0xC0, 0, 0, 5, 0x88}))->tlsMessageLength, 0x588);
}

TEST(EAPMessage, MalformedMessagesFailWithAnError) {
  std::vector<uint8_t> thirty = B({2, 1, 0, 40, 4});
  thirty.resize(30, 0x55);
  try {
    EAPMessage::fromBytes(thirty);
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Invalid packet (1)!");
  }
  for (const auto& in :
       {B({1, 1, 0, 4}), B({2, 1, 0, 5, 21}), B({2, 1, 0, 10, 21, 0xC0, 0, 0, 5}), B({2, 1, 0, 10, 25, 0x80})}) {
    SCOPED_TRACE(BH::hexPlain(in));
    EXPECT_THROW(EAPMessage::fromBytes(in), FormatError);
  }
}

TEST(EAPMessage, FromRadiusPacketJoinsEveryEapMessageInOrder) {
  RadiusPacket p(RadiusCode::ACCESS_REQUEST, 1);
  EXPECT_EQ(EAPMessage::fromRadiusPacket(p), std::nullopt);
  std::vector<uint8_t> eap = {2, 7, 0x02, 0x04, 21, 0x00};  // Length 516
  for (size_t i = eap.size(); i < 516; ++i) eap.push_back(static_cast<uint8_t>(i));
  p.SetAttribute(RadiusAttribute(RadiusAttributeType::EAP_MESSAGE, std::span(eap).first(253)));
  p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("between")));
  p.SetAttribute(RadiusAttribute(RadiusAttributeType::EAP_MESSAGE, std::span(eap).subspan(253, 253)));
  p.SetAttribute(RadiusAttribute(RadiusAttributeType::EAP_MESSAGE, std::span(eap).subspan(506)));
  const auto m = EAPMessage::fromRadiusPacket(RadiusPacket(p.encoded()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->length, 516);
  ASSERT_EQ(m->data.size(), 510u);
  EXPECT_EQ(m->data, std::vector<uint8_t>(eap.begin() + 6, eap.end()));
}

// FreeRADIUS's first EAP-TTLS fragment: 1024 octets in EAP-Message attributes of 253, 253, 253, 253 and 12.
TEST(EAPMessage, TheCapturedTtlsFragmentParsesAndSplitsAgainTheSameWay) {
  const RadiusPacket p(hex(v::kTtlsServerHelloChallenge));
  std::vector<RadiusAttribute> captured;
  for (const auto& a : p.attributes())
    if (a.type() == RadiusAttributeType::EAP_MESSAGE) captured.push_back(a);
  EXPECT_THAT(valueSizes(captured), testing::ElementsAre(253, 253, 253, 253, 12));

  auto m = EAPMessage::fromRadiusPacket(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, static_cast<uint8_t>(Code::Request));
  EXPECT_EQ(m->type, static_cast<uint8_t>(Type::EAP_TTLS));
  EXPECT_EQ(m->flags, 0xC0);
  EXPECT_TRUE(m->moreFragments);
  EXPECT_EQ(m->tlsMessageLength, 1416);
  EXPECT_EQ(m->headerLength, 10);
  EXPECT_EQ(m->data.size(), 1014u);
  EXPECT_EQ(m->data[0], 0x16);  // a TLS handshake record

  const auto again = EAPMessage::toRadiusAttributes(m->toBytesWithData());
  ASSERT_EQ(again.size(), captured.size());
  for (size_t i = 0; i < again.size(); ++i)
    EXPECT_EQ(BH::hexPlain(again[i].encoded()), BH::hexPlain(captured[i].encoded()));
}

TEST(EAPMessage, TheCapturedEapMd5ChallengeAndResponse) {
  const auto challenge = EAPMessage::fromRadiusPacket(RadiusPacket(hex(v::kEapMd5Challenge)));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->type, static_cast<uint8_t>(Type::MD5_Challenge));
  EXPECT_EQ(challenge->identifier, 0xB8);
  ASSERT_EQ(challenge->data.size(), 17u);
  EXPECT_EQ(challenge->data[0], 16);
  const auto response = EAPMessage::fromRadiusPacket(RadiusPacket(hex(v::kEapMd5ResponseRequest)));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->code, static_cast<uint8_t>(Code::Response));
  EXPECT_EQ(response->identifier, 0xB8);
  EXPECT_EQ(BH::hexPlain(response->data), "10C885B745B2FB60FCAC3A21AD3CE17699");
}

TEST(EAPMessage, BuildingSetsLengthAndWritesOnlyTheFieldsTheCodeCallsFor) {
  EAPMessage start;
  start.code = 1;
  start.identifier = 3;
  start.type = 21;
  start.flags = EAPMessage::kFlagStart;
  EXPECT_EQ(BH::hexPlain(start.toBytesWithData()), "010300061520");
  EXPECT_EQ(start.length, 6);

  EAPMessage md5;
  md5.code = 1;
  md5.identifier = 255;
  md5.type = 4;
  md5.data = std::vector<uint8_t>(17, 0xAB);
  md5.data[0] = 16;
  const auto b = md5.toBytesWithData();
  EXPECT_EQ(b.size(), 22u);
  EXPECT_EQ(BH::hexPlain(std::span(b).first(6)), "01FF00160410");

  EAPMessage success;
  success.code = 3;
  success.identifier = 4;
  EXPECT_EQ(BH::hexPlain(success.toBytesWithData()), "03040004");

  EAPMessage fragment;
  fragment.code = 1;
  fragment.type = 21;
  fragment.flags = EAPMessage::kFlagLength;
  fragment.tlsMessageLength = 994;
  fragment.data.assign(994, 0x17);
  const auto f = fragment.toBytesWithData();
  EXPECT_EQ(f.size(), 1004u);
  EXPECT_EQ(fragment.length, 1004);
  EXPECT_EQ(BH::getUInt(f, 2, 2), 1004u);
  EXPECT_EQ(BH::getUInt(f, 6, 4), 994u);
  EXPECT_THAT(valueSizes(EAPMessage::toRadiusAttributes(f)), testing::ElementsAre(253, 253, 253, 245));

  EAPMessage huge;
  huge.code = 1;
  huge.type = 4;
  huge.data.assign(65531, 0);
  EXPECT_THROW(huge.toBytesWithData(), RangeError);
  huge.data.resize(65530);
  EXPECT_EQ(huge.toBytesWithData().size(), 65535u);
}

TEST(EAPMessage, SplitsAt253Octets) {
  for (const auto& [n, sizes] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {0, {}}, {1, {1}}, {253, {253}}, {254, {253, 1}}, {506, {253, 253}}, {516, {253, 253, 10}}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i * 7);
    const auto attrs = EAPMessage::toRadiusAttributes(in);
    EXPECT_EQ(valueSizes(attrs), sizes);
    std::vector<uint8_t> joined;
    for (const auto& a : attrs) joined.insert(joined.end(), a.value().begin(), a.value().end());
    EXPECT_EQ(joined, in);
  }
}

TEST(EAPMessage, TextForms) {
  struct Case {
    std::vector<uint8_t> in;
    const char* text;
  } cases[] = {
      {B({1, 2, 0, 6, 21, 0x20}), "EAP code Request (1) id 2 length 6 type EAP_TTLS (21) TlsFlags START "},
      {B({2, 5, 0, 10, 21, 0xC1, 0, 0, 5, 0x88}),
       "EAP code Response (2) id 5 length 10 type EAP_TTLS (21) TlsFlags LENGTH MORE_FRAGMENTS VERSION 1 TlsLength "
       "1416"},
      {B({2, 5, 0, 6, 25, 0x00}), "EAP code Response (2) id 5 length 6 type EAP_PEAP (25) TlsFlags  "},
      {B({2, 1, 0, 10, 1, 'a', 'l', 'i', 'c', 'e'}), "EAP code Response (2) id 1 length 10 type Identity (1) 'alice' "},
      {B({2, 1, 0, 9, 1, 'j', 0xC3, 0xBC, '\n'}),
       "EAP code Response (2) id 1 length 9 type Identity (1) 'j\xC3\xBC.' "},
      {B({2, 1, 0, 6, 3, 4}), "EAP code Response (2) id 1 length 6 type NAK (3) "},
      {B({2, 1, 0, 5, 26}), "EAP code Response (2) id 1 length 5 type EAP_MSCHAP2 (26) "},
      {B({2, 1, 0, 5, 99}), "EAP code Response (2) id 1 length 5 type 99 (99) "},
      {B({4, 7, 0, 4}), "EAP code Failure (4) id 7 length 4 type 0 (0) "},
      {B({8, 7, 0, 4}), "EAP code 8 (8) id 7 length 4 type 0 (0) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EAPMessage::fromBytes(c.in)->toString(), c.text);
  }
  EAPMessage m;
  for (const auto& [flags, words] : std::vector<std::pair<uint8_t, std::string>>{{0x00, ""},
                                                                                 {0x80, "LENGTH"},
                                                                                 {0x40, "MORE_FRAGMENTS"},
                                                                                 {0x20, "START"},
                                                                                 {0xE0, "LENGTH MORE_FRAGMENTS START"},
                                                                                 {0x07, "VERSION 7"},
                                                                                 {0xA2, "LENGTH START VERSION 2"},
                                                                                 {0x18, ""}}) {
    m.flags = flags;
    EXPECT_EQ(m.tlsFlagToString(), words) << int(flags);
  }
}

}  // namespace
}  // namespace asx::NaxRadius
