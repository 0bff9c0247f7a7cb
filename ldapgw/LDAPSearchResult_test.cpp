/*
 * Checks the records of LDAP answers in both directions: built records are encoded and compared
 * with fixed hex strings, and received bytes are parsed back into an entry. The same records are
 * also merged and rendered as log text, where password values must be masked. Each test builds its
 * own records, so the tests share no state and need no order. A changed hex string means that
 * clients receive different bytes.
 */
#include "ldapgw/LDAPSearchResult.h"

#include <gtest/gtest.h>

#include "common/ber/Asn1Parser.h"
#include "common/ber/Asn1Util.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/LdapCaptures.h"
#include "common/log/Log.h"
#include "common/util/Error.h"
#include "tests/support/SharedRecorder.h"

namespace asx {
namespace {

std::string hex(const Asn1Node& n) { return Asn1Util::ToHexString(n.SaveData()); }

LDAPSearchEntry entry(const std::string& dn, std::vector<LDAPSearchEntryAttribute> attrs) {
  return LDAPSearchEntry{dn, std::move(attrs)};
}

// Golden encodings; each was decoded once against an RFC 4511 schema with pyasn1.
TEST(LDAPSearchResult, AnswerEncodingsAreTheGoldenBytes) {
  // Message ID 200 is 0xC8, whose top bit is set. BER integers are signed, so it takes two bytes,
  // 00C8; a lone C8 would read as -56.
  EXPECT_EQ(hex(*LDAPResult::toAsn1Node({49, "", ""}, 200)), "300D020200C861070A01310400" "0400");
  EXPECT_EQ(hex(*LDAPResult::toAsn1Node({0, "o=lgw", "ok"}, 1)), "3013020101610E0A010004056F3D6C677704026F6B");
  // The matched DN "ignored" must leave as the empty string 0400. 8A is context tag [10] and 0x16
  // the 22 characters of the OID.
  EXPECT_EQ(hex(*LDAPResult::toExtendedResponse({0, "ignored", ""}, 1, "1.3.6.1.4.1.1466.20037")),
            "3024020101781F0A010004000400" "8A16312E332E362E312E342E312E313436362E3230303337");

  LDAPSearchResult r;
  r.entries.push_back(entry("cn=x", {{"objectClass", {"top"}}}));
  // After the marker, AAEC decodes to the bytes 00 01 02, so the value goes out as 0403000102.
  r.entries.push_back(entry("cn=b", {{"photo", {"%B%B%B%AAEC"}}, {"sn", {"M\xC3\xBCller"}}}));
  const auto msgs = LDAPSearchResult::toAsn1Node(r, 2);
  ASSERT_EQ(msgs.size(), 3u);
  // The type was given as objectClass but is sent in lower case: the byte after "object" is 63,
  // not 43.
  EXPECT_EQ(hex(*msgs[0]), "3023020102641E0404636E3D7830163014040B6F626A656374636C61737331050403746F70");
  // Binary values go out as their bytes, other text unchanged in UTF-8.
  EXPECT_EQ(hex(*msgs[1]),
            "302E02010264290404636E3D623021300E040570686F746F31050403000102300F0402736E310904074DC3BC6C6C6572");
  EXPECT_EQ(hex(*msgs[2]), "300C02010265070A010004000400");
}

TEST(LDAPSearchResult, ABadBinaryValueFailsTheEncoding) {
  LDAPSearchResult r;
  r.entries.push_back(entry("cn=x", {{"photo", {"%B%B%B%not base64!"}}}));
  // One undecodable value makes the whole result throw; the entry is not sent without it.
  EXPECT_THROW(LDAPSearchResult::toAsn1Node(r, 1), FormatError);
  // In turn: an incomplete group of four, padding before the last character, padding without data,
  // and a character outside the alphabet.
  for (const char* bad : {"A", "AB=C", "====", "AAE*"}) EXPECT_THROW(decodeBase64Strict(bad), FormatError) << bad;
  EXPECT_EQ(decodeBase64Strict("AAEC"), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(decodeBase64Strict("AA=="), (std::vector<uint8_t>{0}));
  EXPECT_TRUE(decodeBase64Strict("").empty());
}

TEST(LDAPSearchResult, MultiValueAttributesAndEntriesAreMerged) {
  LDAPSearchEntry e;
  LDAPSearchEntry::addMultiValueAttribute(e, "cn", {"a"}, false);
  LDAPSearchEntry::addMultiValueAttribute(e, "CN", {"b"}, false);
  // Types compare by exact case, so "CN" got its own attribute and these values join "a" at index
  // 0, although "CN" was added later.
  LDAPSearchEntry::addMultiValueAttribute(e, "cn", {"c", "d"}, false);
  // With typesOnly set the type is recorded but "m" is dropped.
  LDAPSearchEntry::addMultiValueAttribute(e, "mail", {"m"}, true);
  ASSERT_EQ(e.attributes.size(), 3u);
  EXPECT_EQ(e.attributes[0].values, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(e.attributes[2].values.empty());
  e.objectName = "cn=a";
  EXPECT_EQ(e.toString(), "SearchEntry cn=a cn(3):a;c;d CN(1):b mail(0):");

  LDAPSearchResult r;
  LDAPSearchResult::addEntryIfNotExists(r, entry("cn=a", {}));
  // The second "cn=a" is discarded whole: its attribute x is not merged into the first entry.
  // "CN=A" below counts as another name.
  LDAPSearchResult::addEntryIfNotExists(r, entry("cn=a", {{"x", {"1"}}}));
  LDAPSearchResult::addEntryIfNotExists(r, entry("CN=A", {}));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_TRUE(r.entries[0].attributes.empty());
}

TEST(LDAPSearchResult, LogTextsShowNoPasswordValues) {
  // The log's views of the same entry's bytes mask these values too.
  const LDAPSearchEntry e = entry("uid=a,o=x", {{"cn", {"A"}},
                                               {"userPassword", {"Secret-1", "Secret-2"}},
                                               {"UNICODEPWD;binary", {"Secret-3"}},
                                               {"authPassword", {"Secret-4"}},
                                               {"passwordHint", {"hint"}}});
  EXPECT_EQ(e.toString(),
            "SearchEntry uid=a,o=x cn(1):A userPassword(2):********;******** UNICODEPWD;binary(1):******** "
            "authPassword(1):******** passwordHint(1):hint");

  auto log = std::make_shared<LogDispatcher>();
  auto recorder = std::make_unique<test::SharedRecorder>();
  // Taken before the move, since the dispatcher owns the recorder afterwards; rec is usable only
  // while log lives.
  test::SharedRecorder* rec = recorder.get();
  log->addTarget(std::move(recorder));
  LDAPSearchResult r;
  r.entries.push_back(e);
  r.dump(*log, "");
  struct Case {
    const char* line;
    size_t count;
  };
  for (const Case& c : std::vector<Case>{{"   Attribute: cn, Values: A", 1},
                                         {"   Attribute: userPassword, Values: ********, ********", 1},
                                         {"   Attribute: UNICODEPWD;binary, Values: ********", 1},
                                         {"   Attribute: authPassword, Values: ********", 1},
                                         {"   Attribute: passwordHint, Values: hint", 1}}) {
    EXPECT_EQ(rec->count(7, c.line), c.count) << c.line;
  }
  // Looks through the lines of every level, so a password leaking outside the expected attribute
  // lines fails too.
  for (const auto& [level, text] : rec->got) EXPECT_EQ(text.find("Secret-"), std::string::npos) << text;
}

TEST(LDAPSearchResult, ReadsAReceivedEntry) {
  Asn1Parser p;
  p.LoadData(ldapcapture::bytes("3023020102641E0404636E3D7830163014040B6F626A656374636C61737331050403746F70"));
  auto e = LDAPSearchEntry::fromBer(BERDecoder(p.RootNode()), nullptr);
  ASSERT_TRUE(e);
  // The type stays "objectclass": the capitals lost in encoding cannot come back.
  EXPECT_EQ(e->toString(), "SearchEntry cn=x objectclass(1):top");
  // An objectName of one U+0000 is no entry.
  Asn1Parser z;
  // 040100 is the name, one zero byte long, and 3000 an empty attribute list.
  z.LoadData(ldapcapture::bytes("300A02010264050401003000"));
  EXPECT_EQ(LDAPSearchEntry::fromBer(BERDecoder(z.RootNode()), nullptr), nullptr);
}

}  // namespace
}  // namespace asx
