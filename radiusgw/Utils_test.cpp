#include "radiusgw/Utils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusTestVectors.h"

namespace asx::NaxRadius {
namespace {

namespace v = vectors;

std::vector<uint8_t> hex(std::string_view h) { return BH::hexToByteArray(h); }
std::vector<uint8_t> octets(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> hiddenPassword(const RadiusPacket& p) {
  const auto* a = p.getAttribute(RadiusAttributeType::USER_PASSWORD);
  return a ? std::vector<uint8_t>(a->value().begin(), a->value().end()) : std::vector<uint8_t>{};
}

// Hidden User-Passwords of real requests: radclient against FreeRADIUS, and RFC 2865 section 7.
TEST(Utils, PapPasswordsAreHiddenAndUnhiddenLikeTheCapturedRequests) {
  struct Case {
    std::string_view request;
    std::string_view secret;
    std::string password;
    size_t hiddenLength;
  } cases[] = {
      {v::kPapAliceRequest, v::kSecret, "alicepw", 16},
      {v::kPapJuergenRequest, v::kSecret, "p\xC3\xA4ssw\xC3\xB6rd-\xC3\x9F", 16},  // UTF-8, 13 octets
      {v::kPapCarolRequest, v::kSecret, "a-rather-long-password-of-40-octets-xxxx", 48},
      {v::kPapWrongRequest, v::kSecret, "wrong", 16},
      {v::kRfc71Request, v::kRfcSecret, "arctangent", 16},
      {v::kRfc73Request, v::kRfcSecret, "challenge", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const RadiusPacket p(hex(c.request));
    ASSERT_TRUE(p.Valid());
    const auto hidden = hiddenPassword(p);
    ASSERT_EQ(hidden.size(), c.hiddenLength);
    EXPECT_EQ(Utils::EncodePapPassword(octets(c.password), p.authenticator(), c.secret), hidden);
    const auto decoded = Utils::DecodePapPassword(hidden, p.authenticator(), c.secret);
    EXPECT_EQ(decoded.size(), hidden.size());
    EXPECT_EQ(Utils::papPasswordText(decoded), c.password);  // UTF-8 octets kept, no "?"
    EXPECT_NE(Utils::papPasswordText(Utils::DecodePapPassword(hidden, p.authenticator(), "other")), c.password);
  }
}

TEST(Utils, EncodePapPasswordPadsToBlocksOf16UpTo128Octets) {
  const Authenticator ra{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const auto& [in, out] :
       std::vector<std::pair<size_t, size_t>>{{0, 16}, {1, 16}, {16, 16}, {17, 32}, {20, 32}, {127, 128}, {128, 128}}) {
    SCOPED_TRACE(in);
    const std::vector<uint8_t> pw(in, 'x');
    const auto hidden = Utils::EncodePapPassword(pw, ra, "s3cret");
    EXPECT_EQ(hidden.size(), out);
    auto back = Utils::DecodePapPassword(hidden, ra, "s3cret");
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<ptrdiff_t>(in)), pw);
    EXPECT_EQ(std::count(back.begin() + static_cast<ptrdiff_t>(in), back.end(), 0), static_cast<ptrdiff_t>(out - in));
  }
  try {
    Utils::EncodePapPassword(std::vector<uint8_t>(129, 'x'), ra, "s3cret");
    FAIL() << "no error for 129 octets";
  } catch (const RangeError& e) {
    EXPECT_STREQ(e.what(), "the PAP password cannot be greater than 128 bytes...");
  }
}

TEST(Utils, DecodeChainsOnTheReceivedBlocks) {
  const Authenticator ra{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // 20 characters hidden in 32 octets: the second block is unhidden with the first hidden block.
  const std::string pw = "0123456789abcdefWXYZ";
  const auto hidden = Utils::EncodePapPassword(octets(pw), ra, "k");
  auto decoded = Utils::DecodePapPassword(hidden, ra, "k");
  EXPECT_EQ(Utils::papPasswordText(decoded), pw);
  // A changed octet of the first hidden block changes that octet of the first block and garbles the
  // second block, whose mask is made from the first block as received.
  auto spoiled = hidden;
  spoiled[0] ^= 1;
  decoded = Utils::DecodePapPassword(spoiled, ra, "k");
  EXPECT_EQ(decoded[0], static_cast<uint8_t>('0' ^ 1));
  EXPECT_EQ(std::string(decoded.begin() + 1, decoded.begin() + 16), pw.substr(1, 15));
  EXPECT_NE(std::string(decoded.begin() + 16, decoded.begin() + 20), "WXYZ");
  // Octets after the last whole block stay as received; fewer than 16 octets stay whole.
  auto odd = hidden;
  odd.push_back(0xAB);
  EXPECT_EQ(Utils::DecodePapPassword(odd, ra, "k").back(), 0xAB);
  EXPECT_EQ(Utils::DecodePapPassword(std::vector<uint8_t>{1, 2, 3}, ra, "k"), (std::vector<uint8_t>{1, 2, 3}));
}

// Response Authenticators of real answers: FreeRADIUS's (over the request of the same exchange) and RFC 2865's.
TEST(Utils, ResponseAuthenticatorsAgreeWithTheCapturedAnswers) {
  for (const auto& c : v::kExchanges) {
    SCOPED_TRACE(c.name);
    const auto request = hex(c.request);
    const auto answer = hex(c.answer);
    Authenticator ra{};
    std::copy_n(request.begin() + 4, 16, ra.begin());
    const Authenticator got = Utils::ResponseAuthenticator(answer, ra, c.secret);
    EXPECT_EQ(BH::hexPlain(got), BH::hexPlain(std::span<const uint8_t>(answer).subspan(4, 16)));
    EXPECT_NE(Utils::ResponseAuthenticator(answer, ra, "wrong-secret"), got);
  }
}

TEST(Utils, AccountingRequestAuthenticatorAgreesWithRadclient) {
  const auto request = hex(v::kAcctRequest);
  const Authenticator got = Utils::AccountingRequestAuthenticator(request, v::kSecret);
  EXPECT_EQ(BH::hexPlain(got), BH::hexPlain(std::span<const uint8_t>(request).subspan(4, 16)));
  EXPECT_THROW(Utils::AccountingRequestAuthenticator(std::span<const uint8_t>(request).first(19), v::kSecret),
               ArgumentError);
  EXPECT_THROW(Utils::ResponseAuthenticator(std::span<const uint8_t>(request).first(19), got, v::kSecret),
               ArgumentError);
}

TEST(Utils, ChapMd5AgreesWithTheCapturedEapMd5Exchange) {
  // FreeRADIUS challenged with identifier 0xB8 and these 16 octets; radeapclient answered for "alicepw".
  const auto challenge = hex("a12c5cb09f45ae92f7b269189d1441c0");
  EXPECT_EQ(BH::hexPlain(Utils::chapMD5(0xB8, octets("alicepw"), challenge)), "C885B745B2FB60FCAC3A21AD3CE17699");
  EXPECT_NE(BH::hexPlain(Utils::chapMD5(0xB9, octets("alicepw"), challenge)), "C885B745B2FB60FCAC3A21AD3CE17699");
}

TEST(Utils, HmacMd5AndMd5MatchTheirReferenceVectors) {
  // RFC 2202 test cases 1 and 2, and the empty key over the empty text.
  EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(std::vector<uint8_t>(16, 0x0B), {octets("Hi There")})),
            "9294727A3638BB1C13F48EF8158BFC9D");
  EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(octets("Jefe"), {octets("what do ya "), octets("want for nothing?")})),
            "750C783E6AB0B503EAA86E310A5DB738");
  EXPECT_EQ(BH::hexPlain(Utils::hmacMd5({}, {})), "74E6F7298A9C2D168935F58C001BAD88");
  // RFC 1321 test suite.
  EXPECT_EQ(BH::hexPlain(Utils::md5({octets("a"), octets("bc")})), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(BH::hexPlain(Utils::md5({})), "D41D8CD98F00B204E9800998ECF8427E");
}

// Keys around the 64-octet block (longer ones are hashed first), texts around
// MD5's block and split into parts, keys alternating on one thread: every
// HMAC-MD5 equals the one OpenSSL's HMAC object computes.
TEST(Utils, HmacMd5AgreesWithOpenSslsHmacForKeysAroundTheBlockSize) {
  // RFC 2202 test cases 6 and 7: keys longer than the block.
  const std::vector<uint8_t> longKey(80, 0xAA);
  EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(longKey, {octets("Test Using Larger Than Block-Size Key - Hash Key First")})),
            "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD");
  EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(longKey, {octets("Test Using Larger Than Block-Size Key and Larger "),
                                                  octets("Than One Block-Size Data")})),
            "6F630FAD67CDA0EE1FB1F562DB3AA53E");
  auto reference = [](std::span<const uint8_t> key, std::span<const uint8_t> text) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t n = 0;
    static const uint8_t kNone[1] = {0};
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.empty() ? kNone : key.data(), key.size(),
                        text.data(), text.size(), mac, sizeof mac, &n),
              nullptr);
    return BH::hexPlain(std::span<const uint8_t>(mac, 16));
  };
  std::vector<uint8_t> text(200);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t keyLength : {0, 1, 16, 63, 64, 65, 130}) {
    std::vector<uint8_t> key(keyLength);
    for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(255 - i);
    for (size_t textLength : {0, 1, 55, 56, 64, 119, 200}) {
      const std::span<const uint8_t> t = std::span<const uint8_t>(text).first(textLength);
      const size_t cut = textLength / 3;
      SCOPED_TRACE(testing::Message() << "key " << keyLength << ", text " << textLength);
      EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(key, {t.first(cut), t.subspan(cut)})), reference(key, t));
      // Another key in between leaves nothing behind for this one.
      EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(longKey, {t})), reference(longKey, t));
      EXPECT_EQ(BH::hexPlain(Utils::hmacMd5(key, {t})), reference(key, t));
    }
  }
}

// Workers of one listener compute digests at the same time; each thread has its own hash objects.
TEST(Utils, DigestsOnManyThreadsAtOnceAgreeWithTheCapturedPackets) {
  const RadiusPacket request(hex(v::kPapAliceRequest));
  const RadiusPacket challenge(hex(v::kEapMd5Challenge));
  const Authenticator ra = RadiusPacket(hex(v::kEapIdentityRequest)).authenticator();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (!request.verifyMessageAuthenticator(v::kSecret) || !challenge.verifyMessageAuthenticator(v::kSecret, ra) ||
            !challenge.verifyResponseAuthenticator(ra, v::kSecret))
          ++failures;
        if (Utils::papPasswordText(
                Utils::DecodePapPassword(request.getAttribute(RadiusAttributeType::USER_PASSWORD)->value(),
                                         request.authenticator(), v::kSecret)) != "alicepw")
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Utils, AccessRequestAuthenticatorsAreRandom) {
  EXPECT_NE(Utils::AccessRequestAuthenticator(), Utils::AccessRequestAuthenticator());
}

}  // namespace
}  // namespace asx::NaxRadius
