/*
 * Checks RadiusPacket from both sides: datagrams made by hand or captured are parsed and verified,
 * and packets built call by call are compared octet for octet with captured ones. Captures and
 * secrets come from the vectors namespace, and the small helpers below turn hexadecimal text into
 * octets, authenticators and datagrams. Where a method computes an HMAC, some tests repeat the
 * computation on a copy prepared by hand, so that the code is not measured against itself alone.
 * The dump tests use a fixture whose log target records each line.
 */
#include "radiusgw/RadiusPacket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusTestSupport.h"
#include "radiusgw/RadiusTestVectors.h"
#include "radiusgw/Utils.h"
#include "radiusgw/VendorSpecificAttribute.h"

namespace asx::NaxRadius {
namespace {

namespace v = vectors;
using T = RadiusAttributeType;

std::vector<uint8_t> hex(std::string_view h) { return BH::hexToByteArray(h); }

// Cuts octets 4-19 out of a packet given as hexadecimal, so the text must hold at least 20 octets.
// For an answer's checks it is applied to the request, whose authenticator both computations need.
Authenticator authOf(std::string_view packetHex) {
  const auto p = hex(packetHex);
  Authenticator a{};
  std::copy_n(p.begin() + 4, 16, a.begin());
  return a;
}

// A datagram: header with the given Length field, then the body octets.
std::vector<uint8_t> datagram(size_t lengthField, std::vector<uint8_t> body) {
  // Code 1 and identifier 7, with the Length field written as given even when it does not fit the
  // body. The tests for wrong lengths depend on that mismatch.
  std::vector<uint8_t> d{1, 7, static_cast<uint8_t>(lengthField >> 8), static_cast<uint8_t>(lengthField)};
  d.insert(d.end(), 16, 0xAA);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// Attributes of two octets, without a value, are the smallest that parse. 201 of them take 402
// octets, so the count limit is reached long before the size limit.
std::vector<uint8_t> attrs(size_t count, uint8_t type = 18) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < count; ++i) b.insert(b.end(), {type, 2});
  return b;
}

// The attribute count of each row shows how far parsing came. A fault in the size or the Length
// field leaves 0, and a fault in the body leaves the attributes read before it.
TEST(RadiusPacket, ValidityTable) {
  std::vector<uint8_t> full = attrs(0);
  for (int i = 0; i < 16; ++i) {  // 15 attributes of 255 octets and one of 251: 20 + 4076 = 4096
    full.push_back(18);
    full.push_back(i < 15 ? 255 : 251);
    full.insert(full.end(), i < 15 ? 253 : 249, 'x');
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool valid;
    size_t attributes;
  } cases[] = {
      {"19 octets", std::vector<uint8_t>(19, 1), false, 0},
      {"20 octets, Length 20", datagram(20, {}), true, 0},
      {"4096 octets, Length 4096", datagram(4096, full), true, 16},
      {"4097 octets",
       [&] {
         // One octet too many is refused for the datagram's size alone, although its Length field
         // still says 4096 and the first 4096 octets are a valid packet.
         auto d = datagram(4096, full);
         d.push_back(0);
         return d;
       }(),
       false, 0},
      {"Length 30 on 40 octets: the rest ignored",
       datagram(30, {1, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), true, 1},
      {"Length 50 on 40 octets", datagram(50, std::vector<uint8_t>(20, 0)), false, 0},
      {"Length 19", datagram(19, {}), false, 0},
      {"Length 0", datagram(0, {}), false, 0},
      {"attribute length 0", datagram(24, {1, 2, 5, 0}), false, 1},
      {"attribute length 1", datagram(24, {1, 2, 5, 1}), false, 1},
      {"attribute past Length", datagram(26, {1, 2, 5, 6, 'a', 'b'}), false, 1},
      {"attribute past Length, inside the datagram", datagram(24, {1, 2, 5, 4, 'a', 'b'}), false, 1},
      {"one stray octet at the end", datagram(25, {1, 2, 5, 2, 9}), false, 2},
      {"empty attributes", datagram(24, {1, 2, 5, 2}), true, 2},
      {"200 attributes", datagram(20 + 400, attrs(200)), true, 200},
      {"201 attributes", datagram(20 + 402, attrs(201)), false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RadiusPacket p(c.d);
    EXPECT_EQ(p.Valid(), c.valid);
    EXPECT_EQ(p.attributes().size(), c.attributes);
  }
}

TEST(RadiusPacket, ParseKeepsTheHeaderAndOnlyTheOctetsUpToLength) {
  // Length 28 covers the header and two attributes of 4 octets each. The two octets of 7 after
  // them must vanish from encoded().
  auto d = datagram(28, {1, 4, 'a', 'b', 33, 4, 1, 2, 7, 7});
  const RadiusPacket p(d);
  ASSERT_TRUE(p.Valid());
  EXPECT_EQ(p.code(), RadiusCode::ACCESS_REQUEST);
  EXPECT_EQ(p.identifier(), 7);
  EXPECT_EQ(p.length(), 28);
  EXPECT_EQ(p.authenticator()[0], 0xAA);
  EXPECT_EQ(p.encoded().size(), 28u);
  ASSERT_EQ(p.attributes().size(), 2u);
  EXPECT_EQ(p.attributes()[1].type(), T::PROXY_STATE);
  EXPECT_EQ(p.attributes()[1].length(), 4);
  EXPECT_THAT(std::vector<uint8_t>(p.attributes()[1].value().begin(), p.attributes()[1].value().end()),
              testing::ElementsAre(1, 2));
}

TEST(RadiusPacket, Rfc2865ExamplesParseAndTheMisprintedStateIsRefused) {
  const RadiusPacket req(hex(v::kRfc71Request));
  ASSERT_TRUE(req.Valid());
  ASSERT_EQ(req.attributes().size(), 4u);
  EXPECT_EQ(BH::toText(req.getAttribute(T::USER_NAME)->value()), "nemo");
  EXPECT_EQ(BH::getUInt(req.getAttribute(T::NAS_PORT)->value(), 0, 4), 3u);

  // As printed, the State's length octet 0x10 runs past Length 67; the attributes before it stay.
  const RadiusPacket misprinted(hex(v::kRfc73Response));
  EXPECT_FALSE(misprinted.Valid());
  EXPECT_EQ(misprinted.attributes().size(), 4u);
  auto fixed = hex(v::kRfc73Response);
  // The State starts at octet 57. With 0x10 it would end at 73, past Length 67; with 0x0A, two
  // octets of header and eight digits, it ends exactly at 67.
  fixed[58] = 0x0A;  // erratum 6486
  const RadiusPacket p(fixed);
  ASSERT_TRUE(p.Valid());
  EXPECT_EQ(BH::toText(*p.getState()), "32769430");
  // The password is hidden with the secret and this packet's own authenticator, so decoding it
  // also shows that the authenticator was parsed correctly.
  EXPECT_EQ(Utils::papPasswordText(
                Utils::DecodePapPassword(p.getAttribute(T::USER_PASSWORD)->value(), p.authenticator(), v::kRfcSecret)),
            "99101462");
}

TEST(RadiusPacket, GetAttributeAndGetStateGiveTheFirstOfTheirType) {
  RadiusPacket p(RadiusCode::ACCESS_REQUEST, 1);
  EXPECT_EQ(p.getState(), std::nullopt);
  EXPECT_EQ(p.getAttribute(T::STATE), nullptr);
  p.SetAttribute(RadiusAttribute(T::STATE, std::string_view("first")));
  p.SetAttribute(RadiusAttribute(T::STATE, std::string_view("second")));
  EXPECT_EQ(BH::toText(*p.getState()), "first");
  // Parsing the built octets again shows that the order of the two State attributes survives
  // encoding, not just that the list keeps it.
  const RadiusPacket parsed(p.encoded());
  EXPECT_EQ(BH::toText(*parsed.getState()), "first");
  EXPECT_EQ(parsed.attributes().size(), 2u);
}

// radclient's requests rebuilt octet for octet: Authenticator first, attributes, hidden password, then
// the request's Message-Authenticator.
TEST(RadiusPacket, BuildsTheCapturedRadclientRequestsOctetForOctet) {
  struct Case {
    std::string_view captured;
    std::string user;
    std::string password;
    std::string nasIdentifier;
  } cases[] = {
      {v::kPapAliceRequest, "alice", "alicepw", "test-nas"},
      {v::kPapJuergenRequest, "j\xC3\xBCrgen", "p\xC3\xA4ssw\xC3\xB6rd-\xC3\x9F", ""},
      {v::kPapWrongRequest, "alice", "wrong", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto want = hex(c.captured);
    const Authenticator ra = authOf(c.captured);
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, want[1]);
    // Comes first because the request's HMAC covers octets 4-19 as they stand in the packet.
    // Setting the authenticator afterwards would make the HMAC wrong.
    p.SetAuthenticator(v::kSecret, ra);
    p.SetAttribute(RadiusAttribute(T::USER_NAME, std::string_view(c.user)));
    // Uses the same authenticator as the header, since the receiver decodes the password with the
    // one it finds there.
    p.SetAttribute(RadiusAttribute(T::USER_PASSWORD, Utils::EncodePapPassword(BH::octets(c.password), ra, v::kSecret)));
    if (!c.nasIdentifier.empty()) p.SetAttribute(RadiusAttribute(T::NAS_IDENTIFIER, std::string_view(c.nasIdentifier)));
    // No request authenticator is passed: this packet is itself the request, so the HMAC runs over
    // its own octets 4-19.
    p.SetMessageAuthenticator(v::kSecret, std::nullopt);
    // Compared as text, so a failure prints both packets in readable form.
    EXPECT_EQ(BH::hexPlain(p.encoded()), BH::hexPlain(want));
    EXPECT_TRUE(p.Valid());
  }
}

TEST(RadiusPacket, BuildsTheCapturedAccountingRequestOctetForOctet) {
  const auto want = hex(v::kAcctRequest);
  RadiusPacket p(RadiusCode::ACCOUNTING_REQUEST, want[1]);
  p.SetAttribute(RadiusAttribute(T::USER_NAME, std::string_view("alice")));
  p.SetAttribute(RadiusAttribute(T::ACCT_STATUS_TYPE, VendorSpecificAttribute::getBytesDataOnly(1)));
  p.SetAttribute(RadiusAttribute(T::ACCT_SESSION_ID, std::string_view("s1")));
  // Unlike an Access-Request, this authenticator is computed over the packet's octets, so it has
  // to follow the last attribute.
  p.SetAuthenticator(v::kSecret, std::nullopt);
  EXPECT_EQ(BH::hexPlain(p.encoded()), BH::hexPlain(want));
  EXPECT_TRUE(RadiusPacket(want).verifyAccountingRequestAuthenticator(v::kSecret));
  EXPECT_FALSE(RadiusPacket(want).verifyAccountingRequestAuthenticator("other"));
}

// Answers rebuilt octet for octet: FreeRADIUS's (those without a Message-Authenticator) and RFC 2865's.
TEST(RadiusPacket, BuildsTheCapturedAnswersOctetForOctet) {
  for (const auto& c : v::kExchanges) {
    if (c.withMessageAuthenticator) continue;  // those have tests of their own
    SCOPED_TRACE(c.name);
    const RadiusPacket want(hex(c.answer));
    ASSERT_TRUE(want.Valid());
    RadiusPacket p(want.code(), want.identifier());
    // Each attribute is made anew from its type and value, so the length octets in the result come
    // from the building code and not from the capture.
    for (const auto& a : want.attributes()) p.SetAttribute(RadiusAttribute(a.type(), a.value()));
    EXPECT_FALSE(p.Valid());
    // An answer is tied to its request, so the authenticator passed in is the request's. The
    // captured answer's own authenticator is the expected result, reached through the comparison
    // below.
    p.SetAuthenticator(c.secret, authOf(c.request));
    EXPECT_TRUE(p.Valid());
    EXPECT_EQ(BH::hexPlain(p.encoded()), BH::hexPlain(want.encoded()));
    EXPECT_TRUE(want.verifyResponseAuthenticator(authOf(c.request), c.secret));
    // Passing the answer's own authenticator in place of the request's must fail, which catches a
    // mix-up of the two.
    EXPECT_FALSE(want.verifyResponseAuthenticator(authOf(c.answer), c.secret));
  }
  // The RFC's own request, built.
  const auto ra = authOf(v::kRfc71Request);
  RadiusPacket r(RadiusCode::ACCESS_REQUEST, 0);
  r.SetAuthenticator(v::kRfcSecret, ra);
  r.SetAttribute(RadiusAttribute(T::USER_NAME, std::string_view("nemo")));
  r.SetAttribute(
      RadiusAttribute(T::USER_PASSWORD, Utils::EncodePapPassword(BH::octets("arctangent"), ra, v::kRfcSecret)));
  r.SetAttribute(RadiusAttribute(T::NAS_IP_ADDRESS, hex("c0a80110")));
  r.SetAttribute(RadiusAttribute(T::NAS_PORT, VendorSpecificAttribute::getBytesDataOnly(3)));
  EXPECT_EQ(BH::hexPlain(r.encoded()), BH::hexPlain(hex(v::kRfc71Request)));
}

// Message-Authenticators of real packets: the requests of radclient, radeapclient and eapol_test, and
// FreeRADIUS's answers (computed over the request's authenticator).
TEST(RadiusPacket, MessageAuthenticatorsOfTheCapturedPacketsVerify) {
  // A row without a request is itself a request and is checked over its own authenticator. The
  // other rows name the request whose authenticator went into the answer's HMAC.
  struct Case {
    const char* name;
    std::string_view packet;
    std::optional<std::string_view> request;
  } cases[] = {
      {"PAP request", v::kPapAliceRequest, std::nullopt},
      {"UTF-8 PAP request", v::kPapJuergenRequest, std::nullopt},
      {"EAP identity, HMAC not last", v::kEapIdentityRequest, std::nullopt},
      {"EAP-MD5 response", v::kEapMd5ResponseRequest, std::nullopt},
      {"TTLS ClientHello", v::kTtlsClientHelloRequest, std::nullopt},
      {"EAP-MD5 challenge", v::kEapMd5Challenge, v::kEapIdentityRequest},
      {"EAP-MD5 accept", v::kEapMd5Accept, v::kEapMd5ResponseRequest},
      {"TTLS fragment", v::kTtlsServerHelloChallenge, v::kTtlsClientHelloRequest},
      {"TTLS accept", v::kTtlsAccept, v::kTtlsFinalRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.packet);
    const RadiusPacket p(bytes);
    ASSERT_TRUE(p.Valid());
    ASSERT_TRUE(p.hasMessageAuthenticator());
    std::optional<Authenticator> ra;
    if (c.request) ra = authOf(*c.request);
    EXPECT_TRUE(p.verifyMessageAuthenticator(v::kSecret, ra));
    EXPECT_FALSE(p.verifyMessageAuthenticator("testing124", ra));
    // Read as a request, an answer would be checked over its Response Authenticator in octets
    // 4-19, which is not what was signed.
    if (ra) {
      EXPECT_FALSE(p.verifyMessageAuthenticator(v::kSecret, std::nullopt));
    }
    // Octets after Length are not part of the packet.
    auto padded = bytes;
    padded.insert(padded.end(), {1, 2, 3});
    EXPECT_TRUE(RadiusPacket(padded).verifyMessageAuthenticator(v::kSecret, ra));
  }
}

TEST(RadiusPacket, EveryOctetOfAnAnswerIsCoveredByBothAuthenticators) {
  const auto bytes = hex(v::kEapMd5Challenge);
  const auto ra = authOf(v::kEapIdentityRequest);
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    auto changed = bytes;
    // Flips the lowest bit of one octet per round, so each octet of the packet is tried once,
    // including the header and both authenticators.
    changed[i] ^= 0x01;
    const RadiusPacket p(changed);
    if (!p.Valid()) continue;  // a changed length octet may make the packet invalid
    EXPECT_FALSE(p.verifyResponseAuthenticator(ra, v::kSecret));
    // Octets 4-19 are left out because the HMAC of an answer takes the request's authenticator in
    // their place, so a change there does not reach it. The Response Authenticator check above
    // still catches it.
    if (i < 4 || i >= 20) {
      EXPECT_FALSE(p.verifyMessageAuthenticator(v::kSecret, ra));
    }
  }
}

TEST(RadiusPacket, MessageAuthenticatorMustBeOneOf16Octets) {
  const auto good = hex(v::kPapAliceRequest);
  RadiusPacket none(RadiusCode::ACCESS_REQUEST, 1);
  EXPECT_FALSE(none.hasMessageAuthenticator());
  EXPECT_FALSE(none.verifyMessageAuthenticator(v::kSecret));

  // A second Message-Authenticator: no longer accepted, even though the first still matches.
  auto twice = good;
  // The captured request ends with its Message-Authenticator, so its last 18 octets are that whole
  // attribute. They are read from good, because inserting a vector's own range into itself is not
  // allowed.
  twice.insert(twice.end(), good.end() - 18, good.end());
  // Writing the low octet of Length is enough while the packet stays below 256 octets.
  twice[3] = static_cast<uint8_t>(twice.size());
  const RadiusPacket two(twice);
  ASSERT_TRUE(two.Valid());
  EXPECT_FALSE(two.verifyMessageAuthenticator(v::kSecret));

  // Two, the first signed over the packet that holds both, so that the first
  // verifies: still refused. One signed the same way verifies.
  const Authenticator ra{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The round with one attribute is the control: it shows that the signing is right, so the
  // refusal in the other round comes from the count.
  for (int count : {1, 2}) {
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, 9);
    p.SetAttribute(RadiusAttribute(T::USER_NAME, std::string_view("alice")));
    for (int i = 0; i < count; ++i) p.SetAttribute(RadiusAttribute(T::MESSAGE_AUTHENTICATOR, Authenticator{}));
    p.SetAuthenticator(v::kSecret, ra);
    // Signs with the same authenticator that SetAuthenticator wrote into the header. The HMAC then
    // equals that of a request checked over its own octets, which is how it is verified below.
    p.SignMessageAuthenticator(v::kSecret, ra);
    const RadiusPacket parsed(std::vector<uint8_t>(p.encoded().begin(), p.encoded().end()));
    ASSERT_TRUE(parsed.Valid());
    EXPECT_EQ(parsed.verifyMessageAuthenticator(v::kSecret), count == 1) << count;
  }

  // A Message-Authenticator of 15 octets.
  auto shortMac = good;
  shortMac.pop_back();
  shortMac[3] = static_cast<uint8_t>(shortMac.size());
  // With one octet dropped the value is the last 15 octets, so the length octet is the 16th from
  // the end. It becomes 17: type, length and 15.
  shortMac[shortMac.size() - 16] = 17;
  const RadiusPacket s(shortMac);
  ASSERT_TRUE(s.Valid());
  // The offset is recorded whatever the value's length, so presence and validity are separate
  // answers.
  EXPECT_TRUE(s.hasMessageAuthenticator());
  EXPECT_FALSE(s.verifyMessageAuthenticator(v::kSecret));
}

// An Access-Challenge: the HMAC over the packet with the request's authenticator in octets 4-19, then the
// Response Authenticator over the packet that already holds the HMAC.
TEST(RadiusPacket, AnAnswersMessageAuthenticatorComesBeforeItsResponseAuthenticator) {
  const auto ra = authOf(v::kEapIdentityRequest);
  RadiusPacket p(RadiusCode::ACCESS_CHALLENGE, 0x34);
  p.SetAttribute(RadiusAttribute(T::EAP_MESSAGE, hex("01b800160410a12c5cb09f45ae92f7b269189d1441c0")));
  p.SetAttribute(RadiusAttribute(T::STATE, hex("38578b5438ef8fd3910922ef0aaae922")));
  p.SetMessageAuthenticator(v::kSecret, ra);
  // A real copy is needed: encoded() is a view, and SetAuthenticator overwrites octets 4-19 in the
  // same storage.
  const std::vector<uint8_t> beforeAuthenticator(p.encoded().begin(), p.encoded().end());
  p.SetAuthenticator(v::kSecret, ra);

  const auto e = p.encoded();
  // Header 20, EAP-Message 22 + 2, State 16 + 2, Message-Authenticator 16 + 2.
  ASSERT_EQ(e.size(), 20u + 24u + 18u + 18u);
  EXPECT_EQ(p.length(), e.size());
  EXPECT_EQ(BH::getUInt(e, 2, 2), e.size());
  EXPECT_EQ(p.attributes().size(), 2u);  // the HMAC is not listed
  // The last 18 octets start with type 80, Message-Authenticator, and its length.
  EXPECT_EQ(e[e.size() - 18], 80);
  EXPECT_EQ(e[e.size() - 17], 18);

  // The HMAC as RFC 3579 defines it, over a copy made here.
  std::vector<uint8_t> copy = beforeAuthenticator;
  ASSERT_EQ(copy.size(), e.size());
  for (size_t i = 0; i < 16; ++i) {
    // Puts the text together by hand: the request's authenticator in the header and zeros in the
    // last 16 octets, which otherwise hold the finished HMAC.
    copy[4 + i] = ra[i];
    copy[copy.size() - 16 + i] = 0;
  }
  EXPECT_EQ(BH::hexPlain(e.subspan(e.size() - 16)), BH::hexPlain(Utils::hmacMd5(BH::octets(v::kSecret), {copy})));
  // Here octets 4-19 of e already hold the result, while SetAuthenticator worked on zeros there.
  // Equal values show that those octets do not enter the computation.
  EXPECT_EQ(BH::hexPlain(p.authenticator()), BH::hexPlain(Utils::ResponseAuthenticator(e, ra, v::kSecret)));

  const RadiusPacket received(e);
  EXPECT_TRUE(received.verifyMessageAuthenticator(v::kSecret, ra));
  EXPECT_TRUE(received.verifyResponseAuthenticator(ra, v::kSecret));
}

// Signing in place needs a listed Message-Authenticator of 16 octets; only the first is signed.
TEST(RadiusPacket, SignMessageAuthenticatorNeedsAListedOneOf16OctetsAndSignsTheFirst) {
  RadiusPacket none(RadiusCode::ACCESS_ACCEPT, 1);
  none.SetAttribute(RadiusAttribute(T::CLASS, hex("0102")));
  EXPECT_THROW(none.SignMessageAuthenticator(v::kSecret, Authenticator{}), Error);
  RadiusPacket shortOne(RadiusCode::ACCESS_ACCEPT, 1);
  // Two octets of value give a length octet of 4 instead of 18, so signing must refuse rather than
  // write 16 octets past the attribute.
  shortOne.SetAttribute(RadiusAttribute(T::MESSAGE_AUTHENTICATOR, hex("0102")));
  EXPECT_THROW(shortOne.SignMessageAuthenticator(v::kSecret, Authenticator{}), Error);

  const auto ra = authOf(v::kEapIdentityRequest);
  RadiusPacket two(RadiusCode::ACCESS_ACCEPT, 2);
  two.SetAttribute(RadiusAttribute(T::MESSAGE_AUTHENTICATOR, Authenticator{}));
  two.SetAttribute(RadiusAttribute(T::MESSAGE_AUTHENTICATOR, Authenticator{}));
  two.SignMessageAuthenticator(v::kSecret, ra);
  std::vector<uint8_t> copy(two.encoded().begin(), two.encoded().end());
  std::copy(ra.begin(), ra.end(), copy.begin() + 4);
  // The first value starts at 22, after the 20-octet header and the attribute's type and length.
  // The second attribute follows 18 octets later, with its value at 40.
  std::fill_n(copy.begin() + 22, 16, 0);
  const Authenticator mac = Utils::hmacMd5(BH::octets(v::kSecret), {copy});
  EXPECT_EQ(BH::hexPlain(two.encoded().subspan(22, 16)), BH::hexPlain(mac));
  // The list has to carry the same HMAC as the encoded packet, or a reader of attributes() would
  // still see zeros.
  EXPECT_EQ(BH::hexPlain(two.attributes()[0].value()), BH::hexPlain(mac));
  EXPECT_EQ(BH::hexPlain(two.encoded().subspan(40, 16)), std::string(32, '0')) << "the second stays as it was";
}

TEST(RadiusPacket, SetAuthenticatorByCode) {
  const Authenticator given{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  for (auto code : {RadiusCode::ACCESS_REQUEST, RadiusCode::SERVER_STATUS}) {
    RadiusPacket a(code, 1), b(code, 1), c(code, 1);
    a.SetAuthenticator("s", given);
    EXPECT_EQ(a.authenticator(), given);
    EXPECT_TRUE(BH::equals(a.encoded(), 4, given, 0, 16));
    b.SetAuthenticator("s", std::nullopt);
    c.SetAuthenticator("s", std::nullopt);
    // Two packets alike in code and identifier must still differ, which rules out a constant or an
    // authenticator derived from the header.
    EXPECT_NE(b.authenticator(), c.authenticator());  // random
    EXPECT_TRUE(b.Valid());
  }
  for (auto code : {RadiusCode::ACCESS_ACCEPT, RadiusCode::ACCESS_REJECT, RadiusCode::ACCESS_CHALLENGE,
                    RadiusCode::ACCOUNTING_RESPONSE}) {
    RadiusPacket a(code, 1);
    EXPECT_THROW(a.SetAuthenticator("s", std::nullopt), ArgumentError);
    EXPECT_FALSE(a.Valid());
    // The same object is used after the failed call, which shows that the exception left it fit
    // for another try.
    a.SetAuthenticator("s", given);
    EXPECT_TRUE(RadiusPacket(a.encoded()).verifyResponseAuthenticator(given, "s"));
  }
  RadiusPacket acct(RadiusCode::ACCOUNTING_REQUEST, 1);
  acct.SetAuthenticator("s", given);  // the given one does not count for accounting
  EXPECT_TRUE(RadiusPacket(acct.encoded()).verifyAccountingRequestAuthenticator("s"));
  // Two named codes for which SetAuthenticator defines nothing and two bare numbers, so the
  // default branch is met both ways.
  for (auto code : {RadiusCode::DISCONNECT_REQUEST, RadiusCode::COA_REQUEST, RadiusCode{0}, RadiusCode{99}}) {
    RadiusPacket x(code, 1);
    EXPECT_THROW(x.SetAuthenticator("s", given), RangeError);
    EXPECT_FALSE(x.Valid());
  }
}

TEST(RadiusPacket, BuildingStaysWithin4096OctetsAndKeepsTheHmacLast) {
  RadiusPacket p(RadiusCode::ACCESS_ACCEPT, 1);
  const std::vector<uint8_t> value(253, 'v');
  // Fifteen attributes of 255 octets bring the packet to 3845, leaving 251. A sixteenth of 255
  // must fail, and a value of 249 with its two octets of header fits exactly.
  for (int i = 0; i < 15; ++i) p.SetAttribute(RadiusAttribute(T::CLASS, value));
  ASSERT_EQ(p.encoded().size(), 20u + 15 * 255);
  EXPECT_THROW(p.SetAttribute(RadiusAttribute(T::CLASS, value)), RangeError);
  // The refused attribute must be missing from both forms; a half-done append would make the list
  // and the octets disagree.
  EXPECT_EQ(p.attributes().size(), 15u);
  EXPECT_EQ(p.encoded().size(), 20u + 15 * 255);
  p.SetAttribute(RadiusAttribute(T::CLASS, std::vector<uint8_t>(249, 'v')));  // exactly 4096
  EXPECT_EQ(p.length(), 4096);
  EXPECT_TRUE(RadiusPacket(p.encoded()).Valid());
  EXPECT_THROW(p.SetMessageAuthenticator("s", Authenticator{}), RangeError);

  RadiusPacket q(RadiusCode::ACCESS_ACCEPT, 1);
  q.SetMessageAuthenticator("s", Authenticator{});
  EXPECT_THROW(q.SetAttribute(RadiusAttribute(T::CLASS, value)), Error);
  EXPECT_THROW(q.SetMessageAuthenticator("s", Authenticator{}), Error);
  // Header 20 plus Message-Authenticator 18: neither of the two refused calls left octets behind.
  EXPECT_EQ(q.encoded().size(), 38u);
}

// Records what dump logs. The log takes ownership of the recorder, and rec_ is a plain pointer
// kept aside to read the lines, usable as long as log_ keeps its target.
class RadiusPacketDump : public ::testing::Test {
 protected:
  RadiusPacketDump() {
    auto r = std::make_unique<radiustest::SharedRecorder>();
    rec_ = r.get();
    log_.addTarget(std::move(r));
  }
  std::vector<std::string> dump(const RadiusPacket& p, std::string_view peer, bool attributes = true) {
    // Cleared first, so a test may dump several times and see the lines of the latest call alone.
    rec_->got.clear();
    // The arrival time lies 3 ms in the past, so the logged processTime has a known lower bound.
    p.dump(log_, peer, std::chrono::system_clock::now() - std::chrono::milliseconds(3), attributes);
    std::vector<std::string> lines;
    for (const auto& [level, text] : rec_->got) {
      EXPECT_EQ(level, 7);
      lines.push_back(text);
    }
    return lines;
  }
  LogDispatcher log_;
  radiustest::SharedRecorder* rec_;
};

TEST_F(RadiusPacketDump, ReceivedRequestWithItsAttributes) {
  const RadiusPacket p(hex(v::kPapAliceRequest));
  const auto lines = dump(p, "127.0.0.1:1812");
  // One summary line and four attributes. The packet carries no EAP-Message, so no EAP line
  // follows.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("<- 127\\.0\\.0\\.1:1812 RadiusPacket #68, type ACCESS_REQUEST, "
                                                    "processTime: [3-9]\\d* ms, attributes: 4, authenticator: "
                                                    "1E-62-35-DE-07-38-C5-88-B6-3D-94-B0-E7-17-BD-68")))
      << lines[0];
  EXPECT_EQ(lines[1], "  Type USER_NAME, length 7,  61-6C-69-63-65");
  EXPECT_EQ(lines[2], "  Type USER_PASSWORD, length 18,  6D-0D-A3-C9-82-78-F6-21-9E-75-D4-10-08-FD-9C-7B");
  EXPECT_EQ(lines[3], "  Type NAS_IDENTIFIER, length 10,  74-65-73-74-2D-6E-61-73");
  EXPECT_EQ(lines[4], "  Type MESSAGE_AUTHENTICATOR, length 18,  F2-27-DA-EB-58-42-EF-24-93-A8-96-54-B6-87-34-B0");
  // Neither the password (as text or octets) nor the secret shows anywhere.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("alicepw"), std::string::npos);
    // The same password as the dump would write it, in dashed hexadecimal, in case the plain value
    // were logged as octets.
    EXPECT_EQ(l.find("61-6C-69-63-65-70-77"), std::string::npos);
    EXPECT_EQ(l.find("testing123"), std::string::npos);
  }
  const auto summary = dump(p, "", false);
  ASSERT_EQ(summary.size(), 1u);
  // rfind with position 0 tests for a prefix. An empty peer leaves out both the arrow and the
  // address, so the line starts with the packet's name.
  EXPECT_EQ(summary[0].rfind("RadiusPacket #68, type ACCESS_REQUEST, processTime: ", 0), 0u);
}

TEST_F(RadiusPacketDump, BuiltAnswerCountsListedAttributesOnly) {
  RadiusPacket p(RadiusCode::ACCESS_CHALLENGE, 9);
  p.SetAttribute(RadiusAttribute(T::STATE, hex("0102")));
  p.SetAttribute(RadiusAttribute(T::PROXY_STATE, hex("03")));
  p.SetMessageAuthenticator(v::kSecret, Authenticator{});
  p.SetAuthenticator(v::kSecret, Authenticator{});
  const auto lines = dump(p, "10.0.0.1:4000");
  // The Message-Authenticator is in the packet but not in the list, so there is no line for it.
  // The count is 2 and the arrow, chosen from the list, is "->".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::StartsWith("-> 10.0.0.1:4000 RadiusPacket #9, type ACCESS_CHALLENGE, processTime: "));
  EXPECT_THAT(lines[0], testing::HasSubstr(" ms, attributes: 2, authenticator: "));
  EXPECT_EQ(lines[1], "  Type STATE, length 4,  01-02");
  EXPECT_EQ(lines[2], "  Type PROXY_STATE, length 3,  03");
}

TEST_F(RadiusPacketDump, VendorSpecificEapAndUnnamedValues) {
  const auto accept = dump(RadiusPacket(hex(v::kTtlsAccept)), "");
  // The vendor number is the first four octets of the value, high octet first: 00-00-01-37 is 256
  // + 55 = 311. Those octets also stay in the dumped value.
  EXPECT_THAT(accept,
              testing::Contains(testing::HasSubstr("  Type VENDOR_SPECIFIC, length 58, vendor: 311,  00-00-01-37-")));
  EXPECT_THAT(accept.back(), testing::StrEq("    EAP (4 bytes) EAP code Success (3) id 193 length 4 type 0 (0) "));

  const auto challenge = dump(RadiusPacket(hex(v::kEapMd5Challenge)), "");
  // The header counts 5 octets here, code, identifier, two of length and the type; the Success
  // message above ends before the type and shows 4.
  EXPECT_EQ(challenge.back(), "    EAP (5 bytes) EAP code Request (1) id 184 length 22 type MD5_Challenge (4) ");

  const auto fragment = dump(RadiusPacket(hex(v::kTtlsServerHelloChallenge)), "");
  // Ten octets of header: the five of an EAP request, one of flags and four of TLS length. A
  // message of 1024 octets exceeds one attribute's 253, so this also covers joining several
  // EAP-Message attributes.
  EXPECT_EQ(fragment.back(),
            "    EAP (10 bytes) EAP code Request (1) id 191 length 1024 type EAP_TTLS (21) TlsFlags LENGTH "
            "MORE_FRAGMENTS TlsLength 1416");

  // Type 200 has no name and shows as its number. The Vendor-Specific attribute has no value at
  // all, which must give vendor 0 instead of a failure.
  const auto odd = dump(RadiusPacket(datagram(24, {200, 2, 26, 2})), "");
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_THAT(odd[0], testing::HasSubstr("type ACCESS_REQUEST"));
  EXPECT_EQ(odd[1], "  Type 200, length 2,  ");
  EXPECT_EQ(odd[2], "  Type VENDOR_SPECIFIC, length 2, vendor: 0,  ");
  auto unknownCode = datagram(20, {});
  // Changes the code octet alone; parsing accepts a code it has no name for, and the dump shows
  // the number.
  unknownCode[0] = 99;
  EXPECT_THAT(dump(RadiusPacket(unknownCode), "")[0], testing::HasSubstr("type 99, "));
}

TEST_F(RadiusPacketDump, MalformedEapMessageReachesTheCaller) {
  // An EAP Response that claims 40 octets and carries 6.
  const RadiusPacket p(datagram(28, {79, 8, 2, 1, 0, 40, 1, 'x'}));
  // The packet is valid because parsing checks the attribute's own length and does not look into
  // the EAP message it carries.
  ASSERT_TRUE(p.Valid());
  EXPECT_THROW(dump(p, "", true), FormatError);
  // Without the attribute dump the EAP message is not read, so the same packet logs its summary
  // and nothing is thrown.
  EXPECT_NO_THROW(dump(p, "", false));
}

}  // namespace
}  // namespace asx::NaxRadius
