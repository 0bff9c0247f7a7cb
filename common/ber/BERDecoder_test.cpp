#include "common/ber/BERDecoder.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/ber/Asn1Parser.h"
#include "common/ber/LdapCaptures.h"

namespace asx {
namespace {

using ldapcapture::bytes;

TEST(BERDecoder, ReadsTheCapturedSearchRequest) {
  const Asn1Parser parser(bytes(ldapcapture::kSearchRequest), 0, bytes(ldapcapture::kSearchRequest).size());
  const BERDecoder d(parser.RootNode());
  EXPECT_EQ(d.getInt("/0"), 2u);                                  // message ID
  EXPECT_EQ(d.getString("/1/0"), "ou=people,dc=example,dc=com");  // base
  EXPECT_EQ(d.getInt("/1/1"), 2u);                                // scope subtree
  EXPECT_EQ(d.getInt("/1/3"), 0u);                                // size limit
  EXPECT_FALSE(d.getBool("/1/5"));                                // types only
  EXPECT_EQ(d.getString("/1/6/0/0"), "objectClass");
  EXPECT_EQ(d.getString("/1/6/1/1/1/0"), "alice") << "substring initial";
  EXPECT_EQ(d.getString("/1/7/7"), "memberOf");
  EXPECT_EQ(d.getInt("/1/9"), 0u) << "no node";
  EXPECT_EQ(d.getString("/1/9"), "");
}

TEST(BERDecoder, IntegersOfOneToFourOctets) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"3003 020100", 0},
      {"3003 02017f", 127},
      {"3004 02020080", 128},
      {"3005 020300ffff", 65535},
      {"3006 0204ffffffff", 0xFFFFFFFF},
      {"3003 0a0131", 49},
  };
  for (auto [hex, value] : cases) {
    const Asn1Parser p(bytes(hex), 0, bytes(hex).size());
    EXPECT_EQ(BERDecoder(p.RootNode()).getInt("/0"), value) << hex;
  }
  for (const char* hex : {"3002 0200", "3007 020500ffffffff", "3004 3002 0500"}) {
    const Asn1Parser p(bytes(hex), 0, bytes(hex).size());
    try {
      BERDecoder(p.RootNode()).getInt("/0");
      ADD_FAILURE() << hex;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "not impl") << hex;
    }
  }
}

TEST(BERDecoder, Booleans) {
  const auto wire = bytes("300f 0101ff 010100 010101 01020000 0100");
  const Asn1Parser p(wire, 0, wire.size());
  const BERDecoder d(p.RootNode());
  EXPECT_TRUE(d.getBool("/0"));
  EXPECT_FALSE(d.getBool("/1"));
  EXPECT_TRUE(d.getBool("/2"));
  EXPECT_THROW(d.getBool("/3"), FormatError);
  EXPECT_THROW(d.getBool("/4"), FormatError);
  EXPECT_THROW(d.getBool("/5"), FormatError) << "no node";
}

TEST(BERDecoder, StringsThatAreNotUtf8AreEmpty) {
  const Asn1Parser p(bytes("300b 0403c3a978 0402c328 0400"), 0, 13);
  const BERDecoder d(p.RootNode());
  EXPECT_EQ(d.getString("/0"), "\xC3\xA9x");
  EXPECT_EQ(d.getString("/1"), "");
  EXPECT_EQ(d.getString("/2"), "");
  EXPECT_EQ(d.getString(""), "") << "the root's data hold the bad bytes too";
}

}  // namespace
}  // namespace asx
