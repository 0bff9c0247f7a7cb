#include "common/ber/Oid.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/util/Error.h"
#include "common/ber/Asn1Parser.h"
#include "common/ber/LdapCaptures.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ldapcapture::bytes;

// Content octets and their dotted text (X.690 8.19).
const std::pair<const char*, const char*> kOids[] = {
    {"2a03", "1.2.3"},
    {"00", "0.0"},
    {"27", "0.39"},
    {"4f", "1.39"},
    {"50", "2.0"},
    {"7f", "2.47"},
    {"8100", "2.48"},  // first subidentifier of two octets
    {"883701", "2.999.1"},
    {"2a864886f70d010101", "1.2.840.113549.1.1.1"},
    {"2b06010401a06b010b01", "1.3.6.1.4.1.4203.1.11.1"},
    {"2b0601040182371402", "1.3.6.1.4.1.311.20.2"},
    {"2a8180808000", "1.2.268435456"},
    {"2affffffffffffffff7f", "1.2.9223372036854775807"},
    {"2a81808080808080808000", "1.2.9223372036854775808"},
    {"2a82808080808080808000", "1.2.18446744073709551616"},  // above 64 bits
    {"6983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776", "2.25.329800735698586629295641978511506172918"},
};

TEST(Oid, DecodeTable) {
  for (auto [hex, text] : kOids) EXPECT_EQ(Oid::Decode(bytes(hex)), text) << hex;
}

TEST(Oid, MalformedContentFails) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no subidentifier"},
      {"2a86", "truncated subidentifier"},
      {"2a8001", "padded subidentifier"},
      {"80 01", "padded subidentifier"},
  };
  for (auto [hex, reason] : cases) {
    try {
      Oid::Decode(bytes(hex));
      ADD_FAILURE() << hex;
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Failed to decode OID value: ") + reason) << hex;
    }
  }
}

TEST(Oid, DecodeValueReadsOneSubidentifier) {
  const auto in = bytes("8648 01 81ffffffffffffffff7f 8280808080808080808000");
  size_t pos = 0;
  uint64_t v = 0;
  EXPECT_EQ(Oid::DecodeValue(in, pos, v), 2u);
  EXPECT_EQ(v, 840u);
  EXPECT_EQ(Oid::DecodeValue(in, pos, v), 1u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(Oid::DecodeValue(in, pos, v), 10u);
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(pos, 13u);
  EXPECT_THROW(Oid::DecodeValue(in, pos, v), FormatError) << "2^64 does not fit";
  EXPECT_EQ(pos, 13u);
}

TEST(RelativeOid, Decode) {
  EXPECT_EQ(RelativeOid::Decode(bytes("2a")), "42");
  EXPECT_EQ(RelativeOid::Decode(bytes("8648 01 00")), "840.1.0");
  EXPECT_THROW(RelativeOid::Decode(bytes("")), FormatError);
  EXPECT_THROW(RelativeOid::Decode(bytes("0186")), FormatError);
}

// The openssl command line agrees on every OID of the table: it prints the
// same dotted text for our encoding (when it has no name for the OID) and it
// encodes our dotted text into the same octets.
TEST(Oid, AgreesWithOpensslAsn1parse) {
  if (test::run({"openssl", "version"}).exitCode != 0) GTEST_SKIP() << "no openssl command";
  test::TempDir dir;
  for (auto [hex, text] : kOids) {
    SCOPED_TRACE(hex);
    const std::vector<uint8_t> content = bytes(hex);
    Asn1Node node;
    node.setTagByte(0x06);
    node.SetData(content);
    const std::vector<uint8_t> der = node.SaveData();
    {
      std::ofstream f(dir.file("ours.der"), std::ios::binary);
      f.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    }
    const test::RunResult parsed = test::run({"openssl", "asn1parse", "-inform", "DER", "-in", dir.file("ours.der")});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.out;
    const size_t colon = parsed.out.find("OBJECT");
    ASSERT_NE(colon, std::string::npos) << parsed.out;
    std::string shown = parsed.out.substr(parsed.out.find(':', colon) + 1);
    shown = shown.substr(0, shown.find_first_of("\r\n"));
    const std::string ours = Oid::Decode(content);
    if (!shown.empty() && std::isdigit(static_cast<unsigned char>(shown[0]))) {
      EXPECT_EQ(shown, ours);
    }

    const test::RunResult encoded =
        test::run({"openssl", "asn1parse", "-genstr", "OID:" + ours, "-noout", "-out", dir.file("theirs.der")});
    ASSERT_EQ(encoded.exitCode, 0) << encoded.out;
    const std::string theirs = test::readFile(dir.file("theirs.der"));
    EXPECT_EQ(std::vector<uint8_t>(theirs.begin(), theirs.end()), der);
  }
}

}  // namespace
}  // namespace asx
