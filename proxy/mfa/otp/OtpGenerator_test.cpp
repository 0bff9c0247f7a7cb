/*
 * Checks the generator against published RFC vectors and the oathtool program, then probes the
 * edges: bad arguments, the first time step, the ends of the search window and the top of the
 * counter range. Times are passed in as fixed numbers, so results do not depend on the clock. The
 * last test needs oathtool to be installed.
 */
#include "proxy/mfa/otp/OtpGenerator.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The keys of RFC 6238, appendix B: the ASCII digits repeated to the hash's length.
std::vector<uint8_t> rfcKey(OtpHash hash) {
  const std::string digits = "1234567890";
  // SHA-1 uses 20 bytes, SHA-256 32 and SHA-512 64. For 32 the loop appends the ten digits four
  // times and the result is cut back from 40.
  const size_t length = hash == OtpHash::kSha1 ? 20 : hash == OtpHash::kSha256 ? 32 : 64;
  std::string key;
  while (key.size() < length) key += digits;
  return bytesOf(key.substr(0, length));
}

TEST(OtpGenerator, Rfc4226Vectors) {
  const OtpGenerator g(bytesOf("12345678901234567890"), OtpHash::kSha1, 6);
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(g.hotp(c), expected[c]) << "counter " << c;
}

struct TotpVector {
  int64_t time;
  OtpHash hash;
  const char* code;
};

// RFC 6238, appendix B (8 digits, 30-second step).
const TotpVector kRfc6238[] = {
    {59, OtpHash::kSha1, "94287082"},          {59, OtpHash::kSha256, "46119246"},
    {59, OtpHash::kSha512, "90693936"},        {1111111109, OtpHash::kSha1, "07081804"},
    {1111111109, OtpHash::kSha256, "68084774"}, {1111111109, OtpHash::kSha512, "25091201"},
    {1111111111, OtpHash::kSha1, "14050471"},  {1111111111, OtpHash::kSha256, "67062674"},
    {1111111111, OtpHash::kSha512, "99943326"}, {1234567890, OtpHash::kSha1, "89005924"},
    {1234567890, OtpHash::kSha256, "91819424"}, {1234567890, OtpHash::kSha512, "93441116"},
    {2000000000, OtpHash::kSha1, "69279037"},  {2000000000, OtpHash::kSha256, "90698825"},
    {2000000000, OtpHash::kSha512, "38618901"}, {20000000000, OtpHash::kSha1, "65353130"},
    {20000000000, OtpHash::kSha256, "77737706"}, {20000000000, OtpHash::kSha512, "47863826"},
};

// For time 59 the code belongs to step 1. It is accepted at 29 (step 0), at 59 and at 89 (step 2),
// and refused at 119, which is step 3.
TEST(OtpGenerator, Rfc6238VectorsWithOneStepEitherSide) {
  for (const auto& v : kRfc6238) {
    SCOPED_TRACE(std::to_string(v.time) + " " + v.code);
    const OtpGenerator g(rfcKey(v.hash), v.hash, 8);
    EXPECT_EQ(g.totp(v.time, 30), v.code);
    EXPECT_TRUE(g.verifyTotp(v.code, v.time, 30));
    EXPECT_TRUE(g.verifyTotp(v.code, v.time - 30, 30)) << "code of the next step";
    EXPECT_TRUE(g.verifyTotp(v.code, v.time + 30, 30)) << "code of the step before";
    EXPECT_FALSE(g.verifyTotp(v.code, v.time + 60, 30));
    // For time 59 the earlier time would be -1, which throws RangeError instead of returning
    // false.
    if (v.time >= 60) {
      EXPECT_FALSE(g.verifyTotp(v.code, v.time - 60, 30));
    }
  }
}

TEST(OtpGenerator, HashNames) {
  EXPECT_EQ(OtpGenerator::hashFromName("SHA256"), OtpHash::kSha256);
  EXPECT_EQ(OtpGenerator::hashFromName("SHA512"), OtpHash::kSha512);
  // Names are matched exactly, so lower case or a hyphen falls back to SHA-1 without an error.
  for (const char* other : {"SHA1", "", "sha256", "MD5", "SHA-256"})
    EXPECT_EQ(OtpGenerator::hashFromName(other), OtpHash::kSha1) << other;
}

TEST(OtpGenerator, RefusesWhatItCannotCompute) {
  EXPECT_THROW(OtpGenerator({}, OtpHash::kSha1, 6), ArgumentError);
  for (int d : {0, 5, 9, -1}) EXPECT_THROW(OtpGenerator(bytesOf("k"), OtpHash::kSha1, d), RangeError) << d;
  const OtpGenerator g(bytesOf("k"), OtpHash::kSha1, 6);
  EXPECT_THROW(g.totp(100, 0), RangeError);
  EXPECT_THROW(g.totp(100, -30), RangeError);
  // A negative time throws even though the code could simply be called wrong: the arguments are
  // checked before any code is compared.
  EXPECT_THROW(g.verifyTotp("123456", -1, 30), RangeError);
  EXPECT_EQ(OtpGenerator::totpCounter(0, 30), 0u);
  EXPECT_EQ(OtpGenerator::totpCounter(29, 30), 0u);
  EXPECT_EQ(OtpGenerator::totpCounter(30, 30), 1u);
}

// Seconds 0 and 29 both lie in step 0, where only steps 0 and 1 are candidates.
TEST(OtpGenerator, FirstStepHasNoStepBefore) {
  const OtpGenerator g(rfcKey(OtpHash::kSha1), OtpHash::kSha1, 8);
  EXPECT_TRUE(g.verifyTotp(g.hotp(0), 0, 30));
  EXPECT_TRUE(g.verifyTotp(g.hotp(1), 29, 30));
  EXPECT_FALSE(g.verifyTotp(g.hotp(std::numeric_limits<uint64_t>::max()), 0, 30)) << "step -1 must not wrap";
}

TEST(OtpGenerator, HotpWindow) {
  const OtpGenerator g(bytesOf("12345678901234567890"), OtpHash::kSha1, 6);
  // The code is made for codeCounter and searched for from start; an empty found means that no
  // match is expected.
  struct Case {
    uint64_t codeCounter, start;
    int64_t window;
    std::optional<uint64_t> found;
  };
  // With start 0 and window 20 the counters 0 to 19 are tried, so 19 is the last one found and 20
  // the first one missed. Zero and negative windows try nothing.
  const Case cases[] = {
      {0, 0, 1, 0},   {0, 0, 20, 0},           {5, 0, 20, 5},      {19, 0, 20, 19},
      {20, 0, 20, {}}, {25, 0, 20, {}},        {0, 0, 0, {}},      {0, 0, -3, {}},
      {3, 4, 20, {}} /* counters behind the stored one are never tried */,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codeCounter) + " from " + std::to_string(c.start) + " window " +
                 std::to_string(c.window));
    EXPECT_EQ(g.findHotp(g.hotp(c.codeCounter), c.start, c.window), c.found);
  }
  EXPECT_EQ(g.findHotp("755224", 0, 1), 0u) << "the RFC code for counter 0";
  // One digit too few or too many must fail, although the rest agrees with the code for counter 0.
  EXPECT_EQ(g.findHotp("75522", 0, 20), std::nullopt);
  EXPECT_EQ(g.findHotp("7552240", 0, 20), std::nullopt);
}

TEST(OtpGenerator, HotpNeverTriesACounterWhoseSuccessorOverflows) {
  const OtpGenerator g(bytesOf("12345678901234567890"), OtpHash::kSha1, 6);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // From kMax - 3 only three counters are tried, the last being kMax - 1, although the window
  // would allow 20.
  EXPECT_EQ(g.findHotp(g.hotp(kMax - 1), kMax - 3, 20), kMax - 1);
  EXPECT_EQ(g.findHotp(g.hotp(kMax), kMax - 3, 20), std::nullopt);
  EXPECT_EQ(g.findHotp(g.hotp(0), kMax - 3, 20), std::nullopt) << "no wrap to counter 0";
}

TEST(OtpGenerator, CodesEqual) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  // The last pair has the same numeric value, but codes are compared as text, so a dropped leading
  // zero makes them unequal.
  for (const auto& c : {Case{"123456", "123456", true}, Case{"123456", "123457", false},
                        Case{"123456", "12345", false}, Case{"", "", true}, Case{"023456", "23456", false}})
    EXPECT_EQ(OtpGenerator::codesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Keys shorter than, as long as and longer than the hash blocks (64 and 128
// bytes) against oathtool, which takes them in hexadecimal.
TEST(OtpGenerator, KeysOfAnyLengthAgreeWithOathtool) {
  struct Case {
    size_t keyLength;
    OtpHash hash;
    const char* mode;
    int digits;
  };
  const Case cases[] = {{1, OtpHash::kSha1, "SHA1", 6},      {10, OtpHash::kSha256, "SHA256", 7},
                        {64, OtpHash::kSha1, "SHA1", 8},     {65, OtpHash::kSha256, "SHA256", 6},
                        {128, OtpHash::kSha512, "SHA512", 8}, {200, OtpHash::kSha512, "SHA512", 7}};
  const int64_t kTime = 1767225600;  // 2026-01-01 00:00:00 UTC
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keyLength) + " bytes, " + c.mode);
    std::vector<uint8_t> key(c.keyLength);
    std::string hex;
    for (size_t i = 0; i < key.size(); ++i) {
      // A fixed pattern (11, 48, 85, ...) that wraps at 256, so a failure can be reproduced with
      // the same key.
      key[i] = static_cast<uint8_t>(i * 37 + 11);
      static const char* kHex = "0123456789abcdef";
      hex += kHex[key[i] >> 4];
      hex += kHex[key[i] & 15];
    }
    // The time is handed to oathtool explicitly so that both sides compute for the same instant;
    // its default step is 30 seconds, as used below.
    const auto r = test::run({"oathtool", std::string("--totp=") + c.mode, "-d", std::to_string(c.digits), "-N",
                              "@" + std::to_string(kTime), hex});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The key is moved away here, so the hexadecimal copy has to be complete before this point.
    const OtpGenerator g(std::move(key), c.hash, c.digits);
    // The program ends its output with a newline, which is added to our code before comparing.
    EXPECT_EQ(g.totp(kTime, 30) + "\n", r.out);
  }
}

}  // namespace
}  // namespace asx
