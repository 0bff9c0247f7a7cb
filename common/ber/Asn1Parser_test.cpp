#include "common/ber/Asn1Parser.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

TEST(Asn1Parser, KeepsTheBytesOfAParsedMessage) {
  const auto wire = bytes(ldapcapture::kSearchResultEntry);
  Asn1Parser parser;
  EXPECT_EQ(parser.RootNode().ChildNodeCount(), 0u);
  parser.LoadData(wire);
  EXPECT_EQ(parser.RawData(), wire);
  EXPECT_EQ(parser.RootNode().SaveData(), wire);
  EXPECT_EQ(parser.RootNode().GetDescendantNodeByPath("/1/1/7/1/1")->asString(),
            "cn=staff,ou=groups,dc=example,dc=com");
}

TEST(Asn1Parser, ParsesARange) {
  const auto all = bytes("ffff" + std::string(ldapcapture::kBindResponse) + "ee");
  const Asn1Parser parser(all, 2, all.size() - 3);
  EXPECT_EQ(parser.RootNode().SaveData(), bytes(ldapcapture::kBindResponse));
  EXPECT_EQ(parser.RawData(), bytes(ldapcapture::kBindResponse));
  EXPECT_THROW(Asn1Parser(all, 2, all.size()), RangeError);
  EXPECT_THROW(Asn1Parser(all, all.size() + 1, 0), RangeError);
}

TEST(Asn1Parser, FailureIsAnError) {
  for (const char* hex : {"", "3005 0201", "3080 0000", "0000"}) {
    Asn1Parser parser;
    try {
      parser.LoadData(bytes(hex));
      ADD_FAILURE() << hex;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "Failed to load data.") << hex;
    }
    EXPECT_TRUE(parser.RawData().empty());
  }
  Asn1Limits tight;
  tight.maxElements = 5;
  Asn1Parser parser;
  EXPECT_THROW(parser.LoadData(bytes(ldapcapture::kBindRequest), tight), FormatError);
}

TEST(Asn1Parser, TextHeader) {
  EXPECT_EQ(Asn1Parser::GetNodeTextHeader(4),
            "Offset| Len  |LenByte|\r\n======+======+=======+" + std::string(14, '=') + "\r\n");
  Asn1Parser parser;
  parser.LoadData(bytes(ldapcapture::kUnbindRequest));
  EXPECT_EQ(parser.ToString(), Asn1Parser::GetNodeTextHeader(100) +
                                   "     0|     5|      1| SEQUENCE : \r\n"
                                   "     2|     1|      1|    INTEGER : 3\r\n"
                                   "     5|     0|      1|    APPLICATION (2) : \r\n");
}

}  // namespace
}  // namespace asx
