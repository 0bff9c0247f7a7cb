#include "common/ber/BEREncoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/util/Error.h"
#include "common/ber/Asn1Util.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

std::string hexOf(const std::vector<uint8_t>& b) { return Asn1Util::ToHexString(b); }

// Decoding the bytes inside a message and encoding the tree again gives the
// same bytes (tag number 0 is only taken below a constructed element).
void expectRoundTrip(const std::vector<uint8_t>& element) {
  std::vector<uint8_t> wire{0x30};
  Asn1Util::DERLengthEncode(wire, element.size());
  wire.insert(wire.end(), element.begin(), element.end());
  Asn1Node node;
  size_t pos = 0;
  ASSERT_TRUE(node.LoadData(wire, pos)) << hexOf(wire);
  EXPECT_EQ(pos, wire.size());
  ASSERT_EQ(node.ChildNodeCount(), 1u);
  EXPECT_EQ(hexOf(node.SaveData()), hexOf(wire));
}

TEST(BEREncoder, BuildersGiveTheirGoldenBytes) {
  const std::vector<uint8_t> raw{0x00, 0xFF, 0x30};
  const std::pair<std::function<std::unique_ptr<Asn1Node>()>, const char*> cases[] = {
      {[] { return BEREncoder::createSequence(true); }, "3000"},
      {[] { return BEREncoder::createSequence(false); }, "1000"},
      {[] { return BEREncoder::createApplication(0); }, "6000"},
      {[] { return BEREncoder::createApplication(3); }, "6300"},
      {[] { return BEREncoder::createApplication(30); }, "7E00"},
      {[] { return BEREncoder::createInt(0); }, "020100"},
      {[] { return BEREncoder::createInt(1); }, "020101"},
      {[] { return BEREncoder::createInt(127); }, "02017F"},
      {[] { return BEREncoder::createInt(128); }, "02020080"},
      {[] { return BEREncoder::createInt(200); }, "020200C8"},
      {[] { return BEREncoder::createInt(256); }, "02020100"},
      {[] { return BEREncoder::createInt(32767); }, "02027FFF"},
      {[] { return BEREncoder::createInt(65535); }, "020300FFFF"},
      {[] { return BEREncoder::createInt(0x7FFFFFFF); }, "02047FFFFFFF"},
      {[] { return BEREncoder::createInt(0xFFFFFFFF); }, "020500FFFFFFFF"},
      {[] { return BEREncoder::createEnum(0); }, "0A0100"},
      {[] { return BEREncoder::createEnum(49); }, "0A0131"},
      {[] { return BEREncoder::createEnum(200); }, "0A0200C8"},
      {[] { return BEREncoder::createOctetString(""); }, "0400"},
      {[] { return BEREncoder::createOctetString("cn"); }, "0402636E"},
      {[] { return BEREncoder::createOctetString("J\xC3\xBCrg"); }, "04054AC3BC7267"},
      {[&] { return BEREncoder::createBinary(raw); }, "040300FF30"},
      {[] { return BEREncoder::createContextSpecific("pw"); }, "80027077"},
      {[] { return BEREncoder::createContextSpecific("uid", 7); }, "8703756964"},
      {[] { return BEREncoder::createContextSpecific("", 3); }, "8300"},
  };
  for (const auto& [build, hex] : cases) {
    const std::vector<uint8_t> wire = build()->SaveData();
    EXPECT_EQ(hexOf(wire), hex);
    expectRoundTrip(wire);
  }
}

TEST(BEREncoder, TagNumbersAbove30AreRefused) {
  EXPECT_THROW(BEREncoder::createApplication(31), RangeError);
  EXPECT_THROW(BEREncoder::createContextSpecific("x", 31), RangeError);
}

TEST(BEREncoder, LengthFormsFollowTheContentSize) {
  const std::pair<size_t, const char*> cases[] = {
      {127, "047F"}, {128, "048180"}, {255, "0481FF"}, {256, "04820100"}, {65536, "0483010000"},
  };
  for (auto [size, head] : cases) {
    const std::vector<uint8_t> wire = BEREncoder::createBinary(std::vector<uint8_t>(size, 0x41))->SaveData();
    EXPECT_EQ(hexOf(wire).substr(0, std::string(head).size()), head) << size;
    EXPECT_EQ(wire.size(), std::string(head).size() / 2 + size);
    expectRoundTrip(wire);
  }
}

// The simple bind ldapwhoami sent, rebuilt node by node.
TEST(BEREncoder, BuildsTheBindRequestOfLdapwhoami) {
  auto message = BEREncoder::createSequence(true);
  message->AddChild(BEREncoder::createInt(1));
  Asn1Node& bind = message->AddChild(BEREncoder::createApplication(0));
  bind.AddChild(BEREncoder::createInt(3));
  bind.AddChild(BEREncoder::createOctetString("uid=alice,ou=people,dc=example,dc=com"));
  bind.AddChild(BEREncoder::createContextSpecific("Passw0rd!"));
  EXPECT_EQ(hexOf(message->SaveData()), hexOf(bytes(ldapcapture::kBindRequest)));
  EXPECT_EQ(message->contentLength(), 0x3Au);
  EXPECT_EQ(bind.contentLength(), 0x35u);
  EXPECT_EQ(bind.offset(), 5u);
  EXPECT_EQ(bind.GetChildNode(2)->offset(), 0x31u);
  EXPECT_EQ(bind.GetChildNode(2)->pathText(), "/1/2");
}

}  // namespace
}  // namespace asx
