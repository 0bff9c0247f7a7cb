#include "common/ber/Asn1Util.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

TEST(Asn1Util, DefiniteLengthIsTheShortestForm) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8180"},
      {255, "81ff"},
      {256, "820100"},
      {65535, "82ffff"},
      {65536, "83010000"},
      {0xFFFFFF, "83ffffff"},
      {0x1000000, "8401000000"},
      {0xFFFFFFFF, "84ffffffff"},
  };
  for (auto [length, hex] : cases) {
    std::vector<uint8_t> out{0xAA};
    const size_t written = Asn1Util::DERLengthEncode(out, length);
    EXPECT_EQ(written, out.size() - 1) << length;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), bytes(hex)) << length;
    EXPECT_EQ(Asn1Util::DERLengthSize(length), out.size() - 1) << length;
  }
  std::vector<uint8_t> out;
  EXPECT_THROW(Asn1Util::DERLengthEncode(out, 0x100000000ull), RangeError);
}

TEST(Asn1Util, LengthDecodeForms) {
  struct Case {
    const char* hex;
    int64_t length;
    size_t consumed;
    bool indefinite;
  };
  const Case cases[] = {
      {"05", 5, 1, false},
      {"7f", 127, 1, false},
      {"8180", 128, 2, false},
      {"820100", 256, 3, false},
      {"84ffffffff", 0xFFFFFFFF, 5, false},
      {"8500000000 05", 5, 6, false},  // leading zero octets carry no value
      {"80", -2, 1, true},
      {"850100000000", -1, 6, false},  // five significant octets
      {"ff", -1, 1, false},            // reserved
      {"82 01", -1, 2, false},         // runs past the input
      {"", -1, 0, false},
  };
  for (const auto& c : cases) {
    const auto in = bytes(c.hex);
    size_t pos = 0;
    bool indefinite = false;
    EXPECT_EQ(Asn1Util::DerLengthDecode(in, pos, indefinite), c.length) << c.hex;
    EXPECT_EQ(indefinite, c.indefinite) << c.hex;
    EXPECT_LE(pos, in.size()) << c.hex;
    if (c.length >= 0) {
      EXPECT_EQ(pos, c.consumed) << c.hex;
    }
  }
}

TEST(Asn1Util, BytePrecision) {
  const std::pair<uint32_t, int> cases[] = {{0, 0},     {1, 1},        {255, 1},       {256, 2},       {65535, 2},
                                            {65536, 3}, {0xFFFFFF, 3}, {0x1000000, 4}, {0xFFFFFFFF, 4}};
  for (auto [v, n] : cases) EXPECT_EQ(Asn1Util::BytePrecision(v), n) << v;
}

TEST(Asn1Util, TagNames) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x01, "BOOLEAN"},
      {0x02, "INTEGER"},
      {0x03, "BIT STRING"},
      {0x04, "OCTET STRING"},
      {0x24, "OCTET STRING"},
      {0x05, "NULL"},
      {0x06, "OBJECT IDENTIFIER"},
      {0x07, "OBJECT DESCRIPTOR"},
      {0x08, "EXTERNAL"},
      {0x09, "REAL"},
      {0x0A, "ENUMERATED"},
      {0x0B, "UNKNOWN TAG"},
      {0x0C, "UTF8 STRING"},
      {0x0D, "RELATIVE-OID"},
      {0x30, "SEQUENCE"},
      {0x10, "SEQUENCE"},
      {0x31, "SET"},
      {0x12, "NUMERIC STRING"},
      {0x13, "PRINTABLE STRING"},
      {0x14, "T61 STRING"},
      {0x15, "VIDEOTEXT STRING"},
      {0x16, "IA5 STRING"},
      {0x17, "UTC TIME"},
      {0x18, "GENERALIZED TIME"},
      {0x19, "GRAPHIC STRING"},
      {0x1A, "VISIBLE STRING"},
      {0x1B, "GENERAL STRING"},
      {0x1C, "UNIVERSAL STRING"},
      {0x1D, "UNKNOWN TAG"},
      {0x1E, "BMP STRING"},
      {0x00, "UNKNOWN TAG"},
      {0x60, "APPLICATION (0)"},
      {0x43, "APPLICATION (3)"},
      {0x80, "CONTEXT SPECIFIC (0)"},
      {0xA3, "CONTEXT SPECIFIC (3)"},
      {0xDE, "PRIVATE (30)"},
  };
  for (auto [tag, name] : cases) EXPECT_EQ(Asn1Util::GetTagName(tag), name) << int(tag);
}

TEST(Asn1Util, ByteTexts) {
  EXPECT_EQ(Asn1Util::ToHexString(bytes("00ff0a9b")), "00FF0A9B");
  EXPECT_EQ(Asn1Util::ToHexString({}), "");
  EXPECT_EQ(Asn1Util::BytesToString(bytes("41004243e9")), "ABC\xC3\xA9") << "zeros dropped, Latin-1 to UTF-8";
  EXPECT_EQ(Asn1Util::BytesToLong(bytes("")), 0);
  EXPECT_EQ(Asn1Util::BytesToLong(bytes("0102")), 258);
  EXPECT_EQ(Asn1Util::BytesToLong(bytes("ff")), 255);
  EXPECT_EQ(Asn1Util::BytesToLong(bytes("7fffffffffffffff")), INT64_MAX);
  EXPECT_EQ(Asn1Util::BytesToLong(bytes("01 0000000000000002")), 2) << "the last eight bytes";
  EXPECT_EQ(Asn1Util::GenStr(3, '='), "===");
}

TEST(Asn1Util, Utf8DecodeReplacesWhatIsNotUtf8) {
  struct Case {
    const char* hex;
    bool valid;
    const char* text;
  };
  const Case cases[] = {
      {"616263", true, "abc"},
      {"c3a9e282acf09f9880", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"c080", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // overlong
      {"eda080", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                // surrogate
      {"61e282", false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},                           // truncated
      {"f4908080", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"ff", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Asn1Util::DecodeUtf8(bytes(c.hex), out), c.valid) << c.hex;
    EXPECT_EQ(out, c.text) << c.hex;
  }
}

}  // namespace
}  // namespace asx
