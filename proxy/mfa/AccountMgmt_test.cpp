/*
 * Checks validateOTP2 and validateOTP from typed codes up to FIDO2 answers and pushed codes. The
 * first part calls validateOTP2 through a fixture that fixes the time, with expected codes taken
 * from RFC vectors, OtpGenerator and the oathtool program. The second part runs validateOTP under
 * a profile written to a temporary directory, with clients and verifiers that return prepared
 * answers or sign with a software key. The last part pushes codes through a local HTTPS stub,
 * whose replies are enciphered by the openssl program for the key pair made in SetUp. The device
 * object is what carries state from one check to the next (counter, last step, supplement,
 * status), so cases that must not influence each other build their own.
 */
#include "proxy/mfa/AccountMgmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/config/ConfigHelper.h"
#include "common/util/Base32.h"
#include "common/util/Error.h"
#include "proxy/config/APXConfig.h"
#include "proxy/request/ClientEvents.h"
#include "proxy/mfa/fido2/Fido2Verifier.h"
#include "proxy/mfa/otp/OtpGenerator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Fido2Authenticator.h"
#include "tests/support/HttpsStub.h"
#include "tests/support/SilentListener.h"
#include "tests/support/TestPki.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"

namespace asx {
namespace {

using Otp = AccountManagementAttribute::OTP;
using Clock = AccountMgmt::Clock;

// Log target that keeps each line with its level and origin, so that tests can check the wording,
// the level and the place it came from. It has no lock and serves the single-threaded tests;
// PushTest uses SafeRecorder.
struct Recorder : Log {
  struct Line {
    int32_t level;
    std::string text, file, member;
  };
  std::vector<Line> lines;
  Recorder() { level = 7; }
  // The file and member arrive as string views, so they are copied into strings: the lines are
  // read long after the call that passed the views has ended.
  void send(int32_t l, const std::string& m, int32_t, std::string_view f, std::string_view mem, int32_t) override {
    lines.push_back({l, m, std::string(f), std::string(mem)});
  }
};

// The RFC 6238 keys in Base32.
const char* kSha1Secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
// The SHA-256 vectors use a 32-byte key, the ten digits repeated and cut off after "12".
const std::string kSha256Secret = Base32::ToBase32String(
    std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6',
                         '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2'});
// Builds the 64-byte key of the SHA-512 vectors. Seven rounds of ten digits give 70 characters,
// and the cut to 64 leaves six full rounds followed by "1234".
std::string sha512Secret() {
  std::string s;
  while (s.size() < 64) s += "1234567890";
  s.resize(64);
  return Base32::ToBase32String(std::vector<uint8_t>(s.begin(), s.end()));
}

// Device fields are texts, as in the stored value, which lets a test pass "six" or "-30" where a
// number belongs. The defaults suit the eight-digit RFC 6238 vectors, and type can be changed to
// "qotp" or to an unsupported one with the other fields kept.
Otp totpDevice(const std::string& secret, const std::string& algorithm = "SHA1", const std::string& digits = "8",
               const std::string& period = "30", const std::string& type = "totp") {
  Otp d;
  d.userName = "alice";
  d.type = type;
  d.digits = digits;
  d.algorithm = algorithm;
  d.period = period;
  d.totpReserved = "0";
  d.secret = secret;
  return d;
}

// Uses the same secret as the SHA-1 vectors, so the published RFC 4226 codes apply: counter 0
// gives 755224.
Otp hotpDevice(const std::string& counter, const std::string& digits = "6") {
  Otp d;
  d.userName = "alice";
  d.type = "hotp";
  d.digits = digits;
  d.algorithm = "SHA1";
  d.hotpCounter = counter;
  d.secret = kSha1Secret;
  return d;
}

// Relies on the system clock counting from the Unix epoch, so 59 becomes the second 00:00:59 of
// its first day.
Clock::time_point at(int64_t unixTime) { return Clock::time_point(std::chrono::seconds(unixTime)); }

// Fixture for validateOTP2 alone. Every line logged during a test stays in the recorder, so a
// search for a leaked code also covers the earlier cases of the same test.
class AccountMgmtTest : public ::testing::Test {
 protected:
  // The dispatcher takes ownership of the recorder, so the plain pointer must be taken before the
  // move and is valid as long as log_ lives.
  AccountMgmtTest() {
    auto r = std::make_unique<Recorder>();
    rec_ = r.get();
    log_.addTarget(std::move(r));
  }

  // Passes the time explicitly, which makes the results independent of the real clock. The device
  // is taken by reference because a success changes it, and tests read the new counter or
  // supplement from it afterwards. With no supplement given, the one stored in the device counts.
  int check(Otp& device, const std::string& password, int64_t when, int64_t window = 20,
            const std::optional<std::string>& supplement = std::nullopt) {
    return AccountMgmt::validateOTP2(log_, "sync-1", device, "alice", "ws1", password, window, nullptr, supplement,
                                     at(when));
  }
  // The last line logged, which must come from validateOTP2 at level 7.
  std::string lastLine() const {
    // With no line logged the result is "", so a comparison with an expected text fails instead of
    // reading past an empty vector.
    if (rec_->lines.empty()) return "";
    const auto& l = rec_->lines.back();
    EXPECT_EQ(l.level, 7);
    EXPECT_EQ(l.file, "AccountMgmt");
    EXPECT_EQ(l.member, "validateOTP2");
    return l.text;
  }
  // No line may carry a code or a secret.
  void expectNoLineContains(const std::string& text) const {
    // The failing line is printed as the message, since the position found would not tell which
    // line held the text.
    for (const auto& l : rec_->lines) EXPECT_EQ(l.text.find(text), std::string::npos) << l.text;
  }

  LogDispatcher log_;
  Recorder* rec_ = nullptr;
};

// Each code is tried at its own time, one step away and two steps away. Time 59 lies in step 1 (30
// to 59): from 29 (step 0) and 89 (step 2) the code is one step off and accepted, from 119 (step
// 3) it is two steps off and refused.
TEST_F(AccountMgmtTest, Rfc6238VectorsThroughTheDevice) {
  struct Case {
    std::string secret, algorithm;
    int64_t time;
    std::string code;
  };
  const Case cases[] = {{kSha1Secret, "SHA1", 59, "94287082"},
                        {kSha256Secret, "SHA256", 1111111109, "68084774"},
                        {sha512Secret(), "SHA512", 1234567890, "93441116"},
                        {kSha1Secret, "", 2000000000, "69279037"} /* unknown names mean SHA-1 */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + std::to_string(c.time));
    // A new device for each shift, because an accepted code writes lastStep and the next shift
    // would then start from a changed device.
    for (int64_t shift : {-30, 0, 30}) {
      Otp d = totpDevice(c.secret, c.algorithm);
      EXPECT_EQ(check(d, "pw" + c.code, c.time + shift), 8) << "shift " << shift;
    }
    for (int64_t shift : {-60, 60}) {
      Otp d = totpDevice(c.secret, c.algorithm);
      // Only the vector at 59 is affected: 59 - 60 = -1 would be a time before the epoch.
      if (c.time + shift < 0) continue;
      EXPECT_EQ(check(d, "pw" + c.code, c.time + shift), -1) << "shift " << shift;
      EXPECT_EQ(lastLine(), "OTP does not match");
    }
    expectNoLineContains(c.code);
  }
}

// The two reasons are told apart by the line logged. The length is compared in characters, so the
// two euro signs count as 2 and not as 6 bytes. After that the last digits characters must be
// numeric: "pw-12345" yields "-12345" and "pw 1234567" with 8 digits yields " 1234567", and both
// are refused although a lenient number parser would read them.
TEST_F(AccountMgmtTest, PasswordTooShortOrNotEndingInDigits) {
  struct Case {
    std::string password, digits, line;
  };
  const Case cases[] = {
      {"12345", "6", "password.size() < len"},
      {"", "6", "password.size() < len"},
      {"\xE2\x82\xAC\xE2\x82\xAC", "6", "password.size() < len"} /* 6 bytes, 2 characters */,
      {"pw12a456", "6", "cwUserOTP.isNumeric()"},
      {"12a456", "6", "cwUserOTP.isNumeric()"},
      {"pw-12345", "6", "cwUserOTP.isNumeric()"},
      {"pw 1234567", "8", "cwUserOTP.isNumeric()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // Both kinds of device must refuse in the same way, and for hotp a refused password must not
    // use up a counter value.
    for (const char* type : {"totp", "hotp"}) {
      Otp d = std::string(type) == "totp" ? totpDevice(kSha1Secret, "SHA1", c.digits) : hotpDevice("0", c.digits);
      const Otp before = d;
      EXPECT_EQ(check(d, c.password, 59), -1);
      EXPECT_EQ(lastLine(), c.line);
      EXPECT_EQ(d.hotpCounter, before.hotpCounter);
    }
  }
}

// Separates texts that cannot be parsed (FormatError) from numbers outside their range
// (RangeError). The split depends on the field: a negative counter is a format error, while a
// negative period is read as a number and then refused by range.
TEST_F(AccountMgmtTest, DeviceFieldsThatCannotBeReadRaise) {
  struct Case {
    const char* what;
    Otp device;
  };
  // Takes the device by value and returns the changed copy, so one table row can start from a
  // ready device and spoil a single field.
  auto with = [](Otp d, auto change) {
    change(d);
    return d;
  };
  // In the Base32 row the offending character is the "1", since the alphabet has only A to Z and 2
  // to 7. A secret of one blank counts as missing, just as an empty one does.
  const Case formatErrors[] = {
      {"digits not a number", totpDevice(kSha1Secret, "SHA1", "six")},
      {"digits empty", totpDevice(kSha1Secret, "SHA1", "")},
      {"period not a number", totpDevice(kSha1Secret, "SHA1", "6", "30s")},
      {"period empty", totpDevice(kSha1Secret, "SHA1", "6", "")},
      {"counter not a number", hotpDevice("one")},
      {"counter negative", hotpDevice("-1")},
      {"secret not Base32", totpDevice("GEDFLZLA0M0AOKQT")},
      {"secret empty", totpDevice("")},
      {"hotp secret empty", with(hotpDevice("0"), [](Otp& d) { d.secret = " "; })},
      {"supplement not Base64", with(totpDevice(kSha1Secret), [](Otp& d) { d.secretSupplement = "a*b="; })},
  };
  for (const auto& c : formatErrors) {
    // A copy, because the table is const while check needs a device it may change.
    Otp d = c.device;
    EXPECT_THROW(check(d, "pw12345678", 59), FormatError) << c.what;
  }
  // Digits 5 and 9 lie just outside the accepted 6 to 8. The counter 18446744073709551616 is 2 to
  // the power of 64, one more than an unsigned 64-bit number can hold.
  const Case rangeErrors[] = {
      {"digits 5", totpDevice(kSha1Secret, "SHA1", "5")},
      {"digits 9", totpDevice(kSha1Secret, "SHA1", "9")},
      {"period 0", totpDevice(kSha1Secret, "SHA1", "6", "0")},
      {"period negative", totpDevice(kSha1Secret, "SHA1", "6", "-30")},
      {"period too large", totpDevice(kSha1Secret, "SHA1", "6", "99999999999")},
      {"counter too large", hotpDevice("18446744073709551616")},
  };
  for (const auto& c : rangeErrors) {
    Otp d = c.device;
    EXPECT_THROW(check(d, "pw12345678", 59), RangeError) << c.what;
  }
}

// The whole text of the error is compared, so neither the secret nor its bad character "!" can
// slip into it. Errors end up in logs and replies more easily than device fields do.
TEST_F(AccountMgmtTest, DecodingErrorsDoNotShowTheSecret) {
  Otp d = totpDevice("GEZDGNBV!Y3TQOJQ");
  try {
    check(d, "pw12345678", 59);
    FAIL() << "no error";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "The OTP device's secret is not valid Base32 text");
  }
}

// The type must match exactly: "TOTP" and "hotp " with a blank are refused here. A stored value
// that says TOTP still works (see DevicesReadFromStoredValues), so the case is folded when the
// value is read and not in validateOTP2. "fido2" is refused because it has no code to compare;
// validateOTP handles it on its own path.
TEST_F(AccountMgmtTest, OtherTypesRaise) {
  for (const char* type : {"fido2", "morotp", "", "TOTP", "hotp "}) {
    Otp d = totpDevice(kSha1Secret, "SHA1", "6", "30", type);
    try {
      check(d, "pw123456", 59);
      ADD_FAILURE() << "no error for '" << type << "'";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unsuported token type") << type;
    }
  }
}

// A check tries hotpCounter up to hotpCounter + window - 1. From 6 with window 20 that is 6 to 25:
// the code of 25 is accepted and leaves 26, the code of 26 is refused and leaves 6. A window of 0
// or below tries nothing. A window of 5000 is cut to kMaxHotpWindow, so from 0 the code of 999 is
// the last one accepted and that of 1000 is refused.
TEST_F(AccountMgmtTest, HotpCounterAndWindow) {
  // Made from the same secret as hotpDevice, so it yields the code of any counter without a fixed
  // table.
  const OtpGenerator g(Base32::FromBase32String(kSha1Secret), OtpHash::kSha1, 6);
  struct Case {
    std::string counter;
    uint64_t codeCounter;
    int64_t window;
    int result;
    std::string counterAfter;
  };
  const Case cases[] = {
      {"0", 0, 20, 6, "1"},   {"1", 0, 20, -1, "1"} /* the same code again */,
      {"1", 5, 20, 6, "6"},   {"0", 25, 20, -1, "0"},
      {"0", 19, 20, 6, "20"}, {"6", 25, 20, 6, "26"},
      {"6", 26, 20, -1, "6"}, {"0", 0, 0, -1, "0"},
      {"0", 0, -1, -1, "0"},  {"0", 1000, 5000, -1, "0"} /* window capped */,
      {"0", 999, 5000, 6, "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("counter " + c.counter + ", code of " + std::to_string(c.codeCounter) + ", window " +
                 std::to_string(c.window));
    Otp d = hotpDevice(c.counter);
    const std::string code = g.hotp(c.codeCounter);
    // The time 0 plays no part here, as a hotp code depends on the counter alone.
    EXPECT_EQ(check(d, "secret" + code, 0, c.window), c.result);
    EXPECT_EQ(d.hotpCounter, c.counterAfter);
    if (c.result < 0) {
      EXPECT_EQ(lastLine(), "OTP does not match");
    }
    expectNoLineContains(code);
  }
}

// Each accepted code moves the counter on by one, so the five codes of counters 0 to 4 leave 5.
// The code of counter 4 then lies behind the window 5 to 24 and is refused, which is what makes a
// code usable once.
TEST_F(AccountMgmtTest, HotpRfc4226CodesInSequence) {
  Otp d = hotpDevice("0");
  const char* codes[] = {"755224", "287082", "359152", "969429", "338314"};
  for (const char* code : codes) EXPECT_EQ(check(d, code, 0), 6) << code;
  EXPECT_EQ(d.hotpCounter, "5");
  EXPECT_EQ(check(d, "338314", 0), -1) << "a used code";
  EXPECT_EQ(d.hotpCounter, "5");
}

// Follows one device through its life: a refused check, a success that stores the supplement, and
// later checks that use the stored one. The times only move forward, because a code of a step
// before the last accepted one is refused.
TEST_F(AccountMgmtTest, QotpSupplementIsStoredAndUsedLater) {
  const std::vector<uint8_t> extra = {0xde, 0xad, 0xbe, 0xef, 0x01};
  const std::string supplement = ConfigHelper::toBase64(extra);
  std::vector<uint8_t> key = Base32::FromBase32String(kSha1Secret);
  // The supplement's bytes go behind those of the secret. The other order would be another key and
  // give other codes.
  key.insert(key.end(), extra.begin(), extra.end());
  const OtpGenerator withSupplement(std::move(key), OtpHash::kSha1, 6);
  const OtpGenerator secretOnly(Base32::FromBase32String(kSha1Secret), OtpHash::kSha1, 6);
  // A multiple of 30 (58907520 steps) and so the first second of a step; adding 30 or 60 moves
  // exactly one or two steps on.
  const int64_t t = 1767225600;

  Otp d = totpDevice(kSha1Secret, "SHA1", "6", "30", "qotp");
  // The code fits the secret alone, while the check uses secret and supplement together. The empty
  // field tested next shows that the supplement is stored only after the code has matched.
  EXPECT_EQ(check(d, "pw" + secretOnly.totp(t, 30), t, 20, supplement), -1) << "the supplement is part of the key";
  EXPECT_EQ(d.secretSupplement, "") << "a refused check stores nothing";
  EXPECT_EQ(check(d, "pw" + withSupplement.totp(t, 30), t, 20, supplement), 6);
  EXPECT_EQ(d.secretSupplement, supplement);
  EXPECT_EQ(check(d, "pw" + withSupplement.totp(t + 30, 30), t + 30), 6) << "stored supplement used";
  EXPECT_EQ(check(d, "pw" + withSupplement.totp(t + 60, 30), t + 60, 20, ""), 6) << "empty one: stored one";
  // The same time as the success just before, so the step is not the reason for the refusal: the
  // stored supplement now belongs to the key and the plain secret's code no longer fits.
  EXPECT_EQ(check(d, "pw" + secretOnly.totp(t + 60, 30), t + 60), -1);

  // A totp device uses a supplement too but never stores one.
  Otp totp = totpDevice(kSha1Secret, "SHA1", "6");
  EXPECT_EQ(check(totp, "pw" + withSupplement.totp(t, 30), t, 20, supplement), 6);
  EXPECT_EQ(totp.secretSupplement, "");
}

// Devices as they are stored: the ama text read by AccountManagementAttribute.
TEST_F(AccountMgmtTest, DevicesReadFromStoredValues) {
  // Seven digits and 60-second steps differ from the usual 6 and 30, so a field read from the
  // wrong position would show up as a failed check.
  const OtpGenerator sha256(Base32::FromBase32String(kSha256Secret), OtpHash::kSha256, 7);
  const OtpGenerator sha1(Base32::FromBase32String(kSha1Secret), OtpHash::kSha1, 6);
  const int64_t t = 1767225600;
  AccountManagementAttribute totp("VAM", "VAM1:A0:Malice;TOTP;7;SHA256;60;0;" + kSha256Secret + ",E;20260101000000;:");
  ASSERT_TRUE(totp.valid) << totp.error;
  EXPECT_EQ(check(totp.otp, "pw" + sha256.totp(t, 60), t), 7);
  AccountManagementAttribute hotp("VAM", "VAM1::Malice;hotp;6;SHA1;41;" + std::string(kSha1Secret) + ":");
  ASSERT_TRUE(hotp.valid) << hotp.error;
  // The stored counter is 41 and the code is that of 43, two ahead and inside the window of 20.
  // The counter becomes 44, and the codes of 41 and 42 are skipped for good.
  EXPECT_EQ(check(hotp.otp, "pw" + sha1.hotp(43), t), 6);
  EXPECT_TRUE(hotp.hasChanged());
  // The value written back carries the new counter but no status part, because check calls
  // validateOTP2 directly and the status is stamped by validateOTP.
  EXPECT_EQ(hotp.getWriteBackValue(false), "VAM1:A0:Malice;hotp;6;SHA1;44;" + std::string(kSha1Secret) + ":");
}

// Codes made by oathtool at a fixed time, checked at that time and one and
// two steps away.
TEST_F(AccountMgmtTest, TotpCodesFromOathtool) {
  // The mode goes to oathtool and the algorithm to the device. Each row also varies digits or
  // period, up to steps of 240 seconds.
  struct Case {
    std::string mode, algorithm, digits, period;
  };
  const Case cases[] = {
      {"SHA1", "SHA1", "6", "30"},     {"SHA1", "SHA1", "8", "30"},     {"SHA256", "SHA256", "6", "30"},
      {"SHA256", "SHA256", "8", "60"}, {"SHA512", "SHA512", "6", "30"}, {"SHA512", "SHA512", "8", "240"},
      {"SHA1", "SHA1", "7", "45"},
  };
  // 25 bytes make exactly 40 Base32 characters, so no padding is needed. The zero byte in the
  // middle would cut the key short if it were handled as a C string.
  const std::string secret = Base32::ToBase32String(
      std::vector<uint8_t>{0x3f, 0x10, 0xa2, 0x99, 0x01, 0x7e, 0xc4, 0x5b, 0x00, 0xff, 0x42, 0x81, 0x19, 0x2c, 0x77,
                           0xd0, 0x6a, 0x5e, 0x13, 0xb8, 0x90, 0x21, 0xcc, 0x07, 0xe1});
  // The first time begins a step for every period in the table, since it is a whole number of
  // days. The second is the last second of a 30-second step. The third is one second before a full
  // day and therefore the last second of a step for all the periods.
  for (const int64_t t : {int64_t{1767225600}, int64_t{1767225629}, int64_t{4102444799}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode + " " + c.digits + " digits " + c.period + " s at " + std::to_string(t));
      const auto r = test::run({"oathtool", "-b", "--totp=" + c.mode, "-d", c.digits, "-s", c.period + "s", "-N",
                                "@" + std::to_string(t), secret});
      ASSERT_EQ(r.exitCode, 0) << r.out;
      // The output is the code and a newline, hence one character more than the digits. Checking
      // this first keeps an unexpected output from being taken for a code.
      ASSERT_EQ(r.out.size(), std::stoul(c.digits) + 1) << r.out;
      const std::string code = r.out.substr(0, r.out.size() - 1);
      const int64_t p = std::stoll(c.period);
      for (int64_t shift : {-p, int64_t{0}, p}) {
        Otp d = totpDevice(secret, c.algorithm, c.digits, c.period);
        EXPECT_EQ(check(d, "Secret!" + code, t + shift), std::stoi(c.digits)) << "shift " << shift;
      }
      // With a period of 240 the refused times lie 480 seconds away: the tolerance is counted in
      // steps and not in seconds.
      for (int64_t shift : {-2 * p, 2 * p}) {
        Otp d = totpDevice(secret, c.algorithm, c.digits, c.period);
        EXPECT_EQ(check(d, "Secret!" + code, t + shift), -1) << "shift " << shift;
      }
      expectNoLineContains(code);
    }
  }
  expectNoLineContains(secret);
}

// oathtool's look-ahead lists the codes of counter .. counter + w; each one is
// accepted from the same stored counter, and ours are found by oathtool at
// the same offset.
TEST_F(AccountMgmtTest, HotpCodesAndLookAheadFromOathtool) {
  // The key is 16 bytes that include values above 0x7f, unlike the all-digit RFC key.
  const std::string secret = Base32::ToBase32String(std::vector<uint8_t>{
      0x91, 0x02, 0x33, 0xa4, 0x55, 0xf6, 0x07, 0x88, 0x19, 0xca, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70});
  struct Case {
    std::string digits;
    uint64_t counter;
    int lookAhead;
  };
  // Covers a counter at zero, one in the middle and a large one, each with its own code length.
  for (const auto& c : {Case{"6", 0, 4}, Case{"8", 41, 9}, Case{"7", 1000000, 2}}) {
    SCOPED_TRACE(c.digits + " digits from " + std::to_string(c.counter));
    // With -w oathtool prints the code of the counter itself and then one for each look-ahead
    // value, so a look-ahead of 9 from 41 lists ten codes, those of 41 to 50.
    const auto r = test::run({"oathtool", "-b", "-d", c.digits, "-c", std::to_string(c.counter), "-w",
                              std::to_string(c.lookAhead), secret});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::vector<std::string> codes;
    for (size_t pos = 0; pos < r.out.size();) {
      const size_t nl = r.out.find('\n', pos);
      codes.push_back(r.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    ASSERT_EQ(codes.size(), static_cast<size_t>(c.lookAhead) + 1);
    for (size_t i = 0; i < codes.size(); ++i) {
      Otp d = hotpDevice(std::to_string(c.counter), c.digits);
      d.secret = secret;
      // Our window counts the values tried, oathtool's look-ahead counts those after the first,
      // hence the + 1. The tenth code from 41 belongs to 50 and leaves 51 in the device.
      EXPECT_EQ(check(d, "pw" + codes[i], 0, c.lookAhead + 1), std::stoi(c.digits)) << i;
      EXPECT_EQ(d.hotpCounter, std::to_string(c.counter + i + 1));
      // The counter has already passed the code just used, so the same code is refused straight
      // away.
      EXPECT_EQ(check(d, "pw" + codes[i], 0, c.lookAhead + 1), -1) << "used code " << i;
    }
    // One value less in the window: from 41 with 9 values the check ends at 49, so the last listed
    // code, that of 50, is refused and the counter stays as it was.
    Otp narrow = hotpDevice(std::to_string(c.counter), c.digits);
    narrow.secret = secret;
    EXPECT_EQ(check(narrow, "pw" + codes.back(), 0, c.lookAhead), -1) << "beyond the window";
    EXPECT_EQ(narrow.hotpCounter, std::to_string(c.counter));

    const OtpGenerator ours(Base32::FromBase32String(secret), OtpHash::kSha1, std::stoi(c.digits));
    const std::string mine = ours.hotp(c.counter + c.lookAhead);
    // The reverse direction: given a code to check, oathtool prints how far ahead of the counter
    // it found it, which must equal the look-ahead.
    const auto v = test::run({"oathtool", "-b", "-d", c.digits, "-c", std::to_string(c.counter), "-w",
                              std::to_string(c.lookAhead), secret, mine});
    EXPECT_EQ(v.exitCode, 0) << v.out;
    EXPECT_EQ(v.out, std::to_string(c.lookAhead) + "\n");
  }
}

}  // namespace
}  // namespace asx

// validateOTP: the type gate, the code flow and the FIDO2 flow with a fake
// client and a fake FIDO2 verifier.
namespace asx {
namespace {


// The default profile with the given logon-policy keys.
struct Profile {
  // The order of the members matters: the directory must exist before the environment variable
  // names it, and on destruction the variable is restored before the directory goes.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  APXConfigMap cfgs;
  // Writes a configuration whose only settings are the given policy keys and reads it back with
  // APXConfig::readConfigs, so the tests go through the real parsing of values such as 0x1e.
  explicit Profile(const std::string& policy) {
    std::filesystem::create_directories(dir.file("conf"));
    test::writeFile(dir.file("conf/asxprofiles.conf"),
                    "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                    "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy]\n\n" +
                        policy);
    LogDispatcher log;
    std::shared_ptr<DataNode> tree;
    cfgs = APXConfig::readConfigs(log, tree);
  }
  // The reference points into cfgs, so the Profile must outlive each check that uses it.
  const APXConfig& get() const { return *cfgs.at(APXConfig::kDefaultProfile); }
};

// Answers FIDO2 events with a fixed text and keeps what it was sent.
struct FakeClient : ClientEvents {
  std::string answer;
  // Holds the data text of each event in order, built by the same static functions of ClientEvents
  // that the DataTexts test pins down. An empty list proves that the user was not asked.
  std::vector<std::string> sent;
  void sendEventQOTP(int32_t t, bool e) override { sent.push_back(qotpData(t, e)); }
  // The answer goes back through the reference a, as validateOTP expects it from a real client.
  void sendEventFIDO2(int32_t t, const std::string& c, std::string& a, bool e, const std::string& id,
                      const std::string& rp, const std::string& suffix) override {
    sent.push_back(fido2Data(t, c, e, id, rp, suffix));
    a = answer;
  }
  std::string sendEventOTPNotification(int32_t t) override {
    sent.push_back(std::to_string(t));
    return answer;
  }
};

// Accepts the answers "good-registration" and "good-assertion" (the latter
// only for the key "KEY" and the challenge it was sent).
struct FakeVerifier : Fido2Verifier {
  // Mutable because the verify methods are const. It is kept as Base64 so that it can be compared
  // directly with the challenge field of the event.
  mutable std::string challengeSeen;
  // Throws for any other answer or relying party, which is how a verifier reports a refusal. The
  // returned key "KEY" appears in the device as its Base64 text S0VZ.
  Registration verifyRegistration(const std::string& answer, const std::string& rpId,
                                  const std::vector<uint8_t>& challenge) const override {
    if (answer != "good-registration" || rpId != "example.com") throw Error("Invalid credential string format");
    challengeSeen = ConfigHelper::toBase64(challenge);
    return {{1, 2, 3}, {'K', 'E', 'Y'}, "credential-text"};
  }
  // Records the challenge before it judges the answer, so it is known after a refusal too. The
  // result 0 stands for a key without a signature counter, so repeated sign-ins are not refused
  // for a counter that stays the same.
  uint32_t verifyAssertion(const std::string& answer, const std::vector<uint8_t>& publicKey,
                           const std::vector<uint8_t>& challenge, const std::string& rpId,
                           uint32_t) const override {
    challengeSeen = ConfigHelper::toBase64(challenge);
    if (answer != "good-assertion" || publicKey != std::vector<uint8_t>{'K', 'E', 'Y'} || rpId != "example.com")
      throw Error("Invalid assert string format");
    return 0;
  }
};

// Reads the device from the text form of a stored entry, which lets the cases be written as they
// appear in a user's value.
Otp device(const std::string& text) { return Otp::fromData(text); }

// The policy value 0x2 leaves the bits of totp, qotp and fido2 clear. The gate comes before any
// other work: no client is passed, and the message names the type instead of a failed code. The
// morotp row is refused with its own message, as no bit can enable it.
TEST(ValidateOTP, TypeGate) {
  Profile p("enableMFA=0x2\nMFAServiceTimeout=0x1e\n");
  LogDispatcher log;
  struct Case {
    const char* device;
    const char* message;
  } cases[] = {
      {"M;totp;6;SHA1;30;0;JBSWY3DPEHPK3PXP", "MFA type totp is not enabled!"},
      {"M;qotp;6;SHA1;30;0;JBSWY3DPEHPK3PXP", "MFA type qotp is not enabled!"},
      {"Mu;fido2;UID;CID;PK;0;TXT;USEC", "MFA type fido2 is not enabled!"},
      {"M;morotp;a;b;c", "This Ambrel Proxy does not support Morkey!"},
  };
  for (const auto& c : cases) {
    Otp d = device(c.device);
    std::string message;
    EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "Passw0rd!123456", 20, p.get(), nullptr, message,
                                       false, true),
              -1)
        << c.device;
    EXPECT_EQ(message, c.message);
  }
}

// One hotp device goes through an enrolment and two sign-ins, so each code must belong to the next
// counter: 755224 for 0, 287082 for 1, 359152 for 2.
TEST(ValidateOTP, CodeFlowStampsTheStatus) {
  Profile p("enableMFA=0x7\n");
  LogDispatcher log;
  // RFC 4226 key: counter 0 gives 755224, counter 1 287082.
  Otp d = device("M;hotp;6;SHA1;0;GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Starts with a leftover text to show that a code check clears the message and does not merely
  // leave it alone.
  std::string message = "old";
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw755224", 20, p.get(), nullptr, message, true, true), 6);
  EXPECT_EQ(message, "");
  EXPECT_EQ(d.statusCode, "E");
  EXPECT_EQ(d.hotpCounter, "1");
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw287082", 20, p.get(), nullptr, message, false, false), 6);
  EXPECT_EQ(d.statusCode, "L");
  const std::string stamped = d.statusTime;
  // An old time is put in by hand: two stamps within the same second would look alike, so only a
  // distinct value shows that the second sign-in wrote nothing.
  d.statusTime = "20000101000000";
  // A second sign-in leaves an "L" as it is.
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw359152", 20, p.get(), nullptr, message, false, false), 6);
  EXPECT_EQ(d.statusTime, "20000101000000");
  EXPECT_FALSE(stamped.empty());
  // A wrong code: -1, an empty message, no stamp.
  Otp t = device("M;totp;6;SHA1;30;0;JBSWY3DPEHPK3PXP");
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", t, "bob", "ws", "pw000000", 20, p.get(), nullptr, message, false, false), -1);
  EXPECT_EQ(message, "");
  EXPECT_EQ(t.statusCode, "");
}

// The same wrong code ends in two ways. Without deferred it is a plain failure with an empty
// message; with deferred the push is tried, and since no Services are given it fails with a
// message that says why.
TEST(ValidateOTP, QotpPushNeedsTheCloudService) {
  Profile p("enableMFA=0x4\n");
  LogDispatcher log;
  Otp d = device("M;qotp;6;SHA1;30;0;JBSWY3DPEHPK3PXP");
  std::string message;
  // Before the bind no push is started.
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw000000", 20, p.get(), nullptr, message, false, false), -1);
  EXPECT_EQ(message, "");
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw000000", 20, p.get(), nullptr, message, false, true), -1);
  EXPECT_EQ(message, "Authenticator failed, OTP Web Service is not enabled!");
}

// Each row fixes the client's answer and checks result, message, event and device. "rc=58" is a
// time-out (-2). "rc=26" is reported in hexadecimal as 0x1A (-3). "rc=abc" has no number, so it is
// passed to the verifier like any other answer and fails there (-1). In the device texts S0VZ is
// the Base64 form of "KEY" and T1RIRVI= that of "OTHER", so only the first fits the verifier.
TEST(ValidateOTP, Fido2Answers) {
  Profile p("enableMFA=0x20\nMFAServiceTimeout=0x1e\nFIDO2RelyingPartyID=\"example.com\"\n");
  LogDispatcher log;
  FakeVerifier verifier;
  OtpServices services;
  services.fido2 = &verifier;
  struct Case {
    const char* name;
    const char* device;
    bool enrol;
    const char* answer;
    int result;
    const char* message;
  } cases[] = {
      {"timeout", "Mu;fido2;UID;CID;S0VZ;0;TXT;USEC", false, "rc=58", -2, "FIDO2 auth timeout"},
      {"client error", "Mu;fido2;UID;CID;S0VZ;0;TXT;USEC", false, "rc=26", -3, "FIDO2 error 0x1A"},
      {"rc= without a number", "Mu;fido2;UID;CID;S0VZ;0;TXT;USEC", false, "rc=abc", -1,
       "FIDO2 validation failed: Invalid assert string format"},
      {"good assertion", "Mu;fido2;UID;CID;S0VZ;0;TXT;USEC", false, "good-assertion", 0, ""},
      {"assertion for another key", "Mu;fido2;UID;CID;T1RIRVI=;0;TXT;USEC", false, "good-assertion", -1,
       "FIDO2 validation failed: Invalid assert string format"},
      {"good registration", "Mu;fido2", true, "good-registration", 0, ""},
      {"bad registration", "Mu;fido2", true, "junk", -1, "FIDO2 validation failed: Invalid credential string format"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.answer = c.answer;
    Otp d = device(c.device);
    std::string message;
    EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &client, message, c.enrol, true,
                                       services),
              c.result)
        << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    // Exactly one event, whether the answer is good or bad: a refused answer does not make the
    // user act again. The assertion is fatal because the next line reads the first entry.
    ASSERT_EQ(client.sent.size(), 1u) << c.name;
    const std::string& data = client.sent[0];
    // The time-out of the policy, 0x1e or 30 seconds, reaches the client in milliseconds.
    EXPECT_TRUE(data.starts_with("30000;")) << data;
    if (c.enrol) {
      // Ends with the relying party: no suffix; a new user handle of 17 bytes starting with "C".
      EXPECT_TRUE(data.ends_with(";True;" + d.fido2UserId + ";example.com")) << data;
      EXPECT_EQ(ConfigHelper::fromBase64(d.fido2UserId).size(), 17u);
      EXPECT_EQ(ConfigHelper::fromBase64(d.fido2UserId)[0], 0x43);
      // An enrolment makes its own user secret of 32 bytes with the fixed start "CP", whatever the
      // client answers.
      const auto secret = ConfigHelper::fromBase64(d.fido2UserSecret);
      ASSERT_EQ(secret.size(), 32u);
      EXPECT_EQ(secret[0], 'C');
      EXPECT_EQ(secret[1], 'P');
    } else {
      // A sign-in names the stored credential and ends with the resident-key flag 0 and the user
      // handle, both taken from the device.
      EXPECT_TRUE(data.ends_with(";False;CID;example.com;0;UID")) << data;
    }
    if (c.result == 0) {
      EXPECT_EQ(d.statusCode, c.enrol ? "E" : "L") << c.name;
      // "30000;" is six characters long, so the challenge runs from position 6 to the next
      // semicolon.
      EXPECT_EQ(data.substr(6, data.find(';', 6) - 6), verifier.challengeSeen) << "the challenge sent is the one checked";
      EXPECT_EQ(ConfigHelper::fromBase64(verifier.challengeSeen).size(), 32u);
      if (c.enrol) {
        EXPECT_EQ(d.fido2PubKey, "S0VZ");
        EXPECT_EQ(d.fido2CredentialId, ConfigHelper::toBase64({1, 2, 3}));
        EXPECT_EQ(d.fido2CredentialText, "credential-text");
      }
    } else {
      // A failed answer must leave no stamp, neither the one of an enrolment nor that of a
      // sign-in.
      EXPECT_EQ(d.statusCode, "") << c.name;
    }
  }
}

TEST(ValidateOTP, Fido2ResidentKeyAndMissingPieces) {
  Profile p("enableMFA=0x20\nMFAServiceTimeout=0x1e\nFIDO2RelyingPartyID=\"example.com\"\n");
  LogDispatcher log;
  FakeVerifier verifier;
  OtpServices services;
  services.fido2 = &verifier;
  FakeClient client;
  client.answer = "good-assertion";
  // The 1 in the sixth field marks a resident key. The event then leaves the credential field
  // empty, which shows as two semicolons in a row, and the flag at the end becomes 1.
  Otp rk = device("Mu;fido2;UID;CID;S0VZ;1;TXT;USEC");
  std::string message;
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", rk, "bob", "ws", "", 20, p.get(), &client, message, false, true, services), 0);
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_TRUE(client.sent[0].ends_with(";False;;example.com;1;UID")) << client.sent[0];
  // No client connection.
  Otp d = device("Mu;fido2;UID;CID;S0VZ;0;TXT;USEC");
  // Without a client connection there is nobody to ask, so the check fails with a message instead
  // of using the null pointer.
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), nullptr, message, false, true, services), -1);
  EXPECT_EQ(message, "FIDO2 validation failed: apxWorker == NULL");
  // A build without a verifier refuses before the user is bothered.
  if (!Fido2Verifier::standard()) {
    FakeClient other;
    other.answer = "good-assertion";
    EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &other, message, false, true), -1);
    EXPECT_EQ(message, "FIDO2 validation failed: this service has no FIDO2 verification");
    EXPECT_TRUE(other.sent.empty());
  }
}

// Both functions must raise an error and not return some password a caller could go on with.
TEST(ValidateOTP, SessionPasswordsAreNotOffered) {
  LogDispatcher log;
  EXPECT_THROW(AccountMgmt::createAuthSessionPassword(log, true, "pw"), Error);
  EXPECT_THROW(AccountMgmt::createSessionPassword(log, true, "pw"), Error);
}

// Fixes the texts as the client parses them. The enrolment flag is 1 or 0 for QOTP but True or
// False for FIDO2. The suffix is appended unchanged and brings its own leading semicolon, so an
// empty one leaves no separator at the end.
TEST(ClientEvents, DataTexts) {
  EXPECT_EQ(ClientEvents::qotpData(30000, true), "30000;1");
  EXPECT_EQ(ClientEvents::qotpData(30000, false), "30000;0");
  EXPECT_EQ(ClientEvents::fido2Data(30000, "Q0g=", true, "VUlE", "rp.example", ""), "30000;Q0g=;True;VUlE;rp.example");
  EXPECT_EQ(ClientEvents::fido2Data(30000, "Q0g=", false, "", "rp", ";1;VUlE"), "30000;Q0g=;False;;rp;1;VUlE");
}

}  // namespace

namespace {

// A client whose security key is the test's software authenticator: it signs
// whatever challenge the FIDO2 event carries.
struct SoftKeyClient : ClientEvents {
  // The key pair lives as long as the client object, so one object must serve both the enrolment
  // and the sign-ins that are meant to match it.
  test::Fido2Authenticator key;
  test::Fido2Authenticator::Options options;
  std::string credentialText = "cred-text";  // field 9 of a registration
  void sendEventQOTP(int32_t, bool) override {}
  // Ignores the relying party sent in the event and signs for the one in options, which is how a
  // test produces an answer made for another party.
  void sendEventFIDO2(int32_t, const std::string& challenge, std::string& answer, bool enrol, const std::string&,
                      const std::string&, const std::string&) override {
    const std::vector<uint8_t> c = ConfigHelper::fromBase64(challenge);
    answer = enrol ? key.makeCredential(c, options, credentialText) : key.getAssertion(c, options);
  }
  std::string sendEventOTPNotification(int32_t) override { return ""; }
};

}  // namespace

// No Services are passed, so validateOTP takes the built-in verifier and the signatures are really
// checked. An enrolment and a sign-in with the same key must pass first; only then do the refusals
// below mean anything.
TEST(ValidateOTP, Fido2WithTheBuiltInVerifier) {
  ASSERT_NE(Fido2Verifier::standard(), nullptr);
  Profile p("enableMFA=0x20\nMFAServiceTimeout=0x1e\nFIDO2RelyingPartyID=\"example.com\"\n");
  LogDispatcher log;
  SoftKeyClient client;
  client.options.rpId = "example.com";
  std::string message;
  Otp d = device("Mu;fido2");
  ASSERT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &client, message, true, true), 0)
      << message;
  EXPECT_EQ(ConfigHelper::fromBase64(d.fido2CredentialId), client.key.credentialId());
  EXPECT_EQ(d.statusCode, "E");
  ASSERT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &client, message, false, true), 0)
      << message;
  EXPECT_EQ(d.statusCode, "L");
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(test::Fido2Authenticator::Options&);
  } refused[] = {
      {"tampered signature", [](test::Fido2Authenticator::Options& o) { o.tamperSignature = true; }},
      {"another relying party", [](test::Fido2Authenticator::Options& o) { o.rpId = "evil.example"; }},
      {"no user presence", [](test::Fido2Authenticator::Options& o) { o.flags = 0; }},
  };
  for (const auto& c : refused) {
    // Each case enrols a new key with correct options and spoils them only afterwards, so the
    // sign-in differs from a good one in that single point.
    SoftKeyClient spoilt;
    spoilt.options.rpId = "example.com";
    Otp enrolled = device("Mu;fido2");
    ASSERT_EQ(AccountMgmt::validateOTP(log, "s", enrolled, "bob", "ws", "", 20, p.get(), &spoilt, message, true, true),
              0);
    c.spoil(spoilt.options);
    EXPECT_EQ(AccountMgmt::validateOTP(log, "s", enrolled, "bob", "ws", "", 20, p.get(), &spoilt, message, false, true),
              -1)
        << c.name;
    // Only the beginning is compared, because the rest of the message comes from the verifier and
    // differs with the cause.
    EXPECT_TRUE(message.starts_with("FIDO2 validation failed: ")) << c.name << ": " << message;
  }
}

// The credential text of a registration is the client's and is only kept:
// one holding a separator of the stored value would leave the user's value
// unreadable, and every later logon refused.
TEST(ValidateOTP, Fido2EnrolmentKeepsTheStoredValueReadable) {
  Profile p("enableMFA=0x20\nMFAServiceTimeout=0x1e\nFIDO2RelyingPartyID=\"example.com\"\n");
  LogDispatcher log;
  const struct {
    const char* text;
    const char* kept;
  } cases[] = {
      {"cred-text", "cred-text"},
      {"", ""},
      {"key of bob (USB)", "key of bob (USB)"},
      {"https://key.example", "https_//key.example"},
      {"text,E;20261228000000;;0;;0", "text_E"},  // the registration ends its field at ";"
  };
  for (const auto& c : cases) {
    SoftKeyClient client;
    client.options.rpId = "example.com";
    client.credentialText = c.text;
    Otp d = device("Mu;fido2");
    std::string message;
    const int n = AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &client, message, true, true);
    ASSERT_EQ(n, 0) << c.text << ": " << message;
    // Goes through the complete stored value and not just the device text, because the colon and
    // the comma separate parts only at that level.
    AccountManagementAttribute written("ASX");
    written.otp = d;
    const AccountManagementAttribute read("ASX", written.getWriteBackValue(false));
    EXPECT_TRUE(read.valid) << c.text << ": " << read.error;
    EXPECT_EQ(read.otp.fido2CredentialText, c.kept);
    // The user secret is the field right after the credential text, so a separator that got
    // through would shift it and show here first.
    EXPECT_EQ(read.otp.fido2UserSecret, d.fido2UserSecret) << c.text;
    EXPECT_EQ(read.otp.fido2CredentialId, d.fido2CredentialId) << c.text;
  }
}

// Steps through stored and received counters on one device. After a success the received number is
// stored; after a refusal the old one stays, so a refused answer cannot raise or lower the bar for
// the next.
TEST(ValidateOTP, Fido2SignatureCounterMustGrowAndIsStored) {
  Profile p("enableMFA=0x20\nMFAServiceTimeout=0x1e\nFIDO2RelyingPartyID=\"example.com\"\n");
  LogDispatcher log;
  SoftKeyClient client;
  client.options.rpId = "example.com";
  std::string message;
  // Sets the counter the software key will sign next, then runs a full enrolment or sign-in with
  // the same key.
  auto check = [&](Otp& d, bool enrol, uint32_t counter) {
    client.options.counter = counter;
    return AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &client, message, enrol, true);
  };
  // The registration's counter is the first one stored, whatever the enrolment data claimed.
  Otp d = device("Mu;fido2;X;X;X;0;X;X;999");
  ASSERT_EQ(check(d, true, 3), 0) << message;
  EXPECT_EQ(d.fido2SignCount, "3");
  struct Step {
    uint32_t counter;
    int result;
    const char* stored;  // afterwards
  } steps[] = {
      {3, -1, "3"},   // equal to the registration's
      {4, 0, "4"},    // grows by one
      {4, -1, "4"},   // equal
      {2, -1, "4"},   // lower
      {0, -1, "4"},   // a counter that falls back to none
      {1000, 0, "1000"},
      {4294967295u, 0, "4294967295"},
      {4294967295u, -1, "4294967295"},  // no wrap past the largest value
  };
  for (const Step& s : steps) {
    EXPECT_EQ(check(d, false, s.counter), s.result) << s.counter << ": " << message;
    EXPECT_EQ(d.fido2SignCount, s.stored) << s.counter;
    // After a refusal the stored number is the same as before, so the table's third column also
    // gives the number the message must name.
    if (s.result < 0) {
      EXPECT_EQ(message, "FIDO2 validation failed: FIDO2 signature counter did not grow (stored " +
                             std::string(s.stored) + ", received " + std::to_string(s.counter) + ")");
    }
  }
  // The counter survives the entry's text: written, read again, still enforced.
  Otp reread = device(Otp::toData(d));
  EXPECT_EQ(reread.fido2SignCount, "4294967295");
  EXPECT_EQ(check(reread, false, 4294967295u), -1);

  // A key without a counter: 0 on both sides is accepted each time and nothing is written.
  Otp none = device("Mu;fido2");
  ASSERT_EQ(check(none, true, 0), 0) << message;
  EXPECT_EQ(none.fido2SignCount, "");
  // Taken right after the enrolment and cut at the first comma, where the status begins. Eight
  // fields are joined by seven semicolons; a stored counter would add a ninth.
  const std::string text = Otp::toData(none).substr(0, Otp::toData(none).find(','));  // the fields, not the status
  EXPECT_EQ(check(none, false, 0), 0) << message;
  EXPECT_EQ(check(none, false, 0), 0) << message;
  EXPECT_EQ(none.fido2SignCount, "");
  // ...until it shows one: then that is kept and must grow.
  EXPECT_EQ(check(none, false, 5), 0) << message;
  EXPECT_EQ(none.fido2SignCount, "5");
  // Once a counter has been seen, a fall back to 0 is refused. Accepting it would let an answer
  // without a counter pass for a key known to have one.
  EXPECT_EQ(check(none, false, 0), -1);
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 7) << "an entry without a counter keeps its eight fields";

  // A damaged stored counter refuses the logon instead of reading as 0.
  for (const char* bad : {"x", "-1", "4294967296", "12 "}) {
    Otp damaged = reread;
    damaged.fido2SignCount = bad;
    EXPECT_EQ(check(damaged, false, 4294967295u), -1) << bad;
    EXPECT_EQ(message.rfind("FIDO2 validation failed: The OTP device's signature counter", 0), 0u) << message;
    EXPECT_EQ(damaged.fido2SignCount, bad);
  }
}

// The challenge: new random bytes for every check, valid for the answer to
// that one event only, and signed by the key of the user being checked.
TEST(ValidateOTP, Fido2ChallengeIsFreshSingleUseAndBoundToTheRequest) {
  // Three parts: twenty checks must send twenty different challenges, an answer to an earlier
  // challenge must fail, and an answer signed by another user's key must fail even over the right
  // challenge.
  Profile p("enableMFA=0x20\nMFAServiceTimeout=0x1e\nFIDO2RelyingPartyID=\"example.com\"\n");
  LogDispatcher log;
  std::string message;
  // Fresh: every event carries a new challenge of 32 random bytes.
  FakeVerifier fake;
  OtpServices services;
  services.fido2 = &fake;
  FakeClient recorder;
  recorder.answer = "good-assertion";
  // A set drops duplicates, so a size of 20 after 20 rounds proves that no challenge came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Otp d = device("Mu;fido2;UID;CID;S0VZ;0;TXT;USEC");
    ASSERT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &recorder, message, false, true,
                                       services),
              0);
    // The client is kept for all the rounds, so the newest event is the last entry.
    const std::string& data = recorder.sent.back();
    const std::string challenge = data.substr(6, data.find(';', 6) - 6);
    EXPECT_EQ(ConfigHelper::fromBase64(challenge).size(), 32u);
    EXPECT_EQ(challenge, fake.challengeSeen);
    seen.insert(challenge);
  }
  EXPECT_EQ(seen.size(), 20u);

  // Single use and bound to its request: a valid answer to one event is
  // refused as the answer to the next one, even with a grown counter.
  struct ReplayClient : ClientEvents {
    test::Fido2Authenticator key;
    test::Fido2Authenticator::Options options;
    std::vector<uint8_t> first;  // the challenge of the first sign-in event
    void sendEventQOTP(int32_t, bool) override {}
    void sendEventFIDO2(int32_t, const std::string& challenge, std::string& answer, bool enrol, const std::string&,
                        const std::string&, const std::string&) override {
      const std::vector<uint8_t> c = ConfigHelper::fromBase64(challenge);
      if (!enrol && first.empty()) first = c;
      // Raises the counter for every event, so the replayed answer cannot be refused because of
      // its counter; only the challenge is left as the reason.
      ++options.counter;
      // The first sign-in signs its own challenge, as first has just been set to it, and passes.
      // The second signs that old challenge again although a new one was sent, and is refused.
      answer = enrol ? key.makeCredential(c, options) : key.getAssertion(first.empty() ? c : first, options);
    }
    std::string sendEventOTPNotification(int32_t) override { return ""; }
  } replay;
  replay.options.rpId = "example.com";
  Otp bob = device("Mu;fido2");
  ASSERT_EQ(AccountMgmt::validateOTP(log, "s", bob, "bob", "ws", "", 20, p.get(), &replay, message, true, true), 0);
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", bob, "bob", "ws", "", 20, p.get(), &replay, message, false, true), 0)
      << message;
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", bob, "bob", "ws", "", 20, p.get(), &replay, message, false, true), -1);
  EXPECT_EQ(message.rfind("FIDO2 validation failed: ClientDataJSON challenge mismatch", 0), 0u) << message;

  // Bound to the user: the answer of another user's key, over the right
  // challenge, does not verify under bob's stored key.
  SoftKeyClient alice;
  alice.options.rpId = "example.com";
  // Far above the counter stored for bob after his two events, so the refusal comes from the
  // signature and not from the counter.
  alice.options.counter = 100;
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", bob, "bob", "ws", "", 20, p.get(), &alice, message, false, true), -1);
  EXPECT_EQ(message.rfind("FIDO2 validation failed: fido_assert_verify failed", 0), 0u) << message;
}

}  // namespace asx

// The push of QOTP codes against the HTTPS stand-in of the cloud service.
namespace asx {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The openssl command line takes key and IV as hexadecimal text. The loop variable is unsigned
// because a byte above 0x7f would otherwise give a negative index; 0xaf becomes "a" from the upper
// four bits and "f" from the lower.
std::string hexOf(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// As Recorder, but with a lock, because a push test logs from a second thread. The helpers of the
// fixture that read the lines take the same lock.
struct SafeRecorder : Log {
  std::mutex lock;
  std::vector<std::pair<int32_t, std::string>> lines;
  SafeRecorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    std::lock_guard<std::mutex> g(lock);
    lines.emplace_back(l, m);
  }
};

// The fields of a successful reply, made by the openssl command line as the
// service would: a temporary P-256 key agreed with ours, SHA-256 of the
// shared X coordinate as AES-256-CBC key.
struct Enciphered {
  std::string tempKey, iv;
  // In the order of the plain texts given to encipher: the code first, then the supplement for an
  // enrolment.
  std::vector<std::string> ciphers;
};

// Fixture for pushes: a real WebService client talks TLS to a local stub that holds the prepared
// replies. The stub is built from pki, so pki has to stay declared before it.
struct PushTest : ::testing::Test {
  const test::TestPki& pki = test::TestPki::shared();
  test::HttpsStub stub{pki.serverPem(), pki.serverKey()};
  test::TempDir dir;
  LogDispatcher log;
  SafeRecorder* rec = nullptr;
  std::shared_ptr<WebServiceEC> keys;
  std::shared_ptr<WebService> client;
  std::unique_ptr<Profile> profile;
  FakeClient events;

  void SetUp() override {
    auto r = std::make_unique<SafeRecorder>();
    rec = r.get();
    log.addTarget(std::move(r));
    keys = std::make_shared<WebServiceEC>(log);
    // The key pair must exist before encipher reads the public key, and the service object shares
    // it, so replies made here can be deciphered by validateOTP.
    keys->GenerateKeys();
    WebService::Config c;
    c.domainName = "corp";
    c.domainUUID = "dom-uuid";
    c.address = stub.address();
    c.requestCode = "req+code/==";
    c.queryCode = "query+code/==";
    c.caFile = pki.caPem();
    // The client is created but not connected, so the first push of a test has to do the
    // connection check, unless the test calls connectCheck itself.
    client = std::make_shared<WebService>(log, keys, c);
    // The address and domain are given again in the profile, because the code request takes its
    // settings from there and the client's own configuration serves the connection check. The
    // time-out is 5 seconds, which leaves the service 3.
    profile = std::make_unique<Profile>("enableMFA=0x4\nMFAServiceTimeout=0x5\nMFAWebServiceAddress=\"" +
                                        stub.address() + "\"\nOTPWebServiceDomainName=\"corp\"\n"
                                        "OTPWebServiceDomainUUID=\"dom-uuid\"\n");
  }
  std::string f(const std::string& n) { return dir.file(n); }
  // Returns void because the fatal gtest assertions need that. A failed command is recorded, but
  // only this helper is left early, not its caller.
  void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test::run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  // Plays the service's side of the key agreement: a new temporary P-256 key and our public key
  // give the shared value, its SHA-256 hash is the AES key. All plain texts of one call share key
  // and IV, as a reply has only one field for each.
  Enciphered encipher(const std::vector<std::string>& plains) {
    const Bytes ours = keys->publicKeyDer();
    test::writeFile(f("ours.pub"), std::string(ours.begin(), ours.end()));
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f("temp.pem")});
    openssl({"ec", "-in", f("temp.pem"), "-pubout", "-outform", "DER", "-out", f("temp.pub")});
    // The output is the raw X coordinate of the shared point. It is not yet the key; the next
    // command hashes it.
    openssl({"pkeyutl", "-derive", "-inkey", f("temp.pem"), "-peerform", "DER", "-peerkey", f("ours.pub"), "-out",
             f("z")});
    openssl({"dgst", "-sha256", "-binary", "-out", f("key"), f("z")});
    // Sixteen characters used as the sixteen raw bytes of the IV, so they are turned into
    // hexadecimal for openssl and into Base64 for the reply.
    const std::string iv = "0123456789abcdef";
    Enciphered e;
    const std::string pub = test::readFile(f("temp.pub"));
    e.tempKey = ConfigHelper::toBase64(Bytes(pub.begin(), pub.end()));
    e.iv = ConfigHelper::toBase64(Bytes(iv.begin(), iv.end()));
    for (const auto& plain : plains) {
      test::writeFile(f("plain"), plain);
      // openssl pads to full blocks by default, so a code of six digits becomes one block of 16
      // bytes.
      openssl({"enc", "-aes-256-cbc", "-K", hexOf(test::readFile(f("key"))), "-iv", hexOf(iv), "-in", f("plain"),
               "-out", f("cipher")});
      const std::string c = test::readFile(f("cipher"));
      e.ciphers.push_back(ConfigHelper::toBase64(Bytes(c.begin(), c.end())));
    }
    return e;
  }
  // Gives the two requests of the connection check a good reply and delays only the code request,
  // so a test can let the connection succeed and the push hang.
  void answer(const std::string& body, int delayMs = 0) {
    json versionOk{{"status", 200}, {"body", R"({"status":0})"}};
    json devicesOk{{"status", 200}, {"body", R"({"status":0,"authDevices":[]})"}};
    stub.setReplies(json{{"/api/CheckVersion", versionOk},
                         {"/api/ListOTPDevices", devicesOk},
                         {"/api/OTPRequest", {{"status", 200}, {"body", body}, {"delayMs", delayMs}}}}
                        .dump());
  }
  // The password "Passw0rd!" ends in "sw0rd!", which is no code, so the typed check fails and the
  // push begins. Missing keys or a missing client are filled in from the fixture; a test that
  // needs them absent has to call validateOTP directly.
  int push(Otp& d, std::string& message, bool enrolment = false, AccountMgmt::Services s = {}) {
    if (!s.cloudKeys) s.cloudKeys = keys;
    if (!s.cloudClient) s.cloudClient = client;
    return AccountMgmt::validateOTP(log, "sync-7", d, "bob", "WS1", "Passw0rd!", 20, profile->get(), &events,
                                    message, enrolment, true, s);
  }
  // Compares level and full text, as some failures belong at level 1 and others at level 7.
  bool logged(int level, const std::string& text) {
    std::lock_guard<std::mutex> g(rec->lock);
    for (const auto& [l, m] : rec->lines)
      if (l == level && m == text) return true;
    return false;
  }
  // For lines whose end varies. It returns the first match, or "" when there is none.
  std::string lineStarting(const std::string& prefix) {
    std::lock_guard<std::mutex> g(rec->lock);
    for (const auto& [l, m] : rec->lines)
      if (m.rfind(prefix, 0) == 0) return m;
    return "";
  }
  void expectNotLogged(const std::string& secret) {
    std::lock_guard<std::mutex> g(rec->lock);
    for (const auto& [l, m] : rec->lines) EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
};

const char* kQotp = "M;qotp;6;SHA1;30;0;JBSWY3DPEHPK3PXP";

// Uses the real clock, since validateOTP takes no time. The check allows one step either side, so
// the code still fits if a 30-second step ends while openssl runs.
std::string currentCode(const std::string& supplementBase64 = "") {
  Bytes key = Base32::FromBase32String("JBSWY3DPEHPK3PXP");
  if (!supplementBase64.empty()) {
    const Bytes s = ConfigHelper::fromBase64(supplementBase64);
    key.insert(key.end(), s.begin(), s.end());
  }
  const OtpGenerator g(std::move(key), OtpHash::kSha1, 6);
  return g.totp(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(), 30);
}

TEST_F(PushTest, SignInWithThePushedCode) {
  const std::string code = currentCode();
  const Enciphered e = encipher({code});
  // The fields of a reply are result code, error text, enciphered code, temporary public key and
  // IV; an enrolment adds the enciphered supplement as the sixth.
  const std::string reply = "0;;" + e.ciphers[0] + ";" + e.tempKey + ";" + e.iv;
  answer(reply);
  Otp d = device(kQotp);
  std::string message = "old";
  EXPECT_EQ(push(d, message), 6);
  EXPECT_EQ(message, "");
  EXPECT_EQ(d.statusCode, "L");
  EXPECT_TRUE(client->connected());
  // The client was told first, with the client's whole wait.
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0], ClientEvents::qotpData(5000, false));
  // The request names the session, user and workstation, and leaves the
  // service 2 seconds less than the client.
  std::vector<json> otpRequests;
  // The stub returns each request as a JSON text in which the body is again a JSON text, so two
  // parses are needed. The requests of the connection check are passed over.
  for (const auto& line : stub.requests()) {
    const json j = json::parse(line);
    if (j["path"] == "/api/OTPRequest") otpRequests.push_back(json::parse(j["body"].get<std::string>()));
  }
  ASSERT_EQ(otpRequests.size(), 1u);
  EXPECT_EQ(otpRequests[0]["syncUUID"], "sync-7");
  EXPECT_EQ(otpRequests[0]["user"], "bob");
  EXPECT_EQ(otpRequests[0]["workstation"], "WS1");
  EXPECT_EQ(otpRequests[0]["domainUUID"], "dom-uuid");
  EXPECT_EQ(otpRequests[0]["isEnrollment"], "0");
  // 5 seconds less 2, in milliseconds and as text. The service has to give up before the client
  // does, so that its answer still finds the client waiting.
  EXPECT_EQ(otpRequests[0]["timeout"], "3000");
  EXPECT_TRUE(logged(7, "Trying to reconnect to the web service..."));
  EXPECT_TRUE(logged(7, "Web service communication success."));
  EXPECT_TRUE(logged(7, "Requesting OTP from the web service done."));
  // The enciphered fields may be logged, as they are of no use without our private key. The
  // deciphered code must not appear, which the search below confirms.
  EXPECT_EQ(lineStarting("Authenticator success"),
            "Authenticator success, encryptedOtp: '" + e.ciphers[0] + "', tempPubKey: '" + e.tempKey + "', iv: '" +
                e.iv + "', secretSupplement: 'N/A'");
  expectNotLogged(code);
  // Connected now: the next push goes straight to the request.
  Otp again = device(kQotp);
  EXPECT_EQ(push(again, message), 6);
  // Two code requests and the two requests of the first push's connection check. A fifth would
  // mean that the second push checked the connection again.
  EXPECT_EQ(stub.requests().size(), 4u);
}

// The supplement travels enciphered as its Base64 text and is stored in that form. The pushed code
// was made with it, so the check succeeds only if the supplement is deciphered and added to the
// key first.
TEST_F(PushTest, EnrolmentStoresThePushedSupplement) {
  const std::string supplement = "c3VwcGxlbWVudCBieXRlcw==";
  const std::string code = currentCode(supplement);
  const Enciphered e = encipher({code, supplement});
  answer("0;;" + e.ciphers[0] + ";" + e.tempKey + ";" + e.iv + ";" + e.ciphers[1]);
  Otp d = device(kQotp);
  std::string message;
  EXPECT_EQ(push(d, message, true), 6);
  EXPECT_EQ(d.secretSupplement, supplement);
  EXPECT_EQ(d.statusCode, "E");
  EXPECT_EQ(events.sent.at(0), ClientEvents::qotpData(5000, true));
  // The log replaces the supplement by three question marks, since it is part of the lasting key
  // and not a one-time value. The backslashes keep the characters from being read as a trigraph.
  EXPECT_NE(lineStarting("Authenticator success").find("secretSupplement: '?\?\?'"), std::string::npos);
  expectNotLogged(e.ciphers[1]);
  expectNotLogged(supplement);
  expectNotLogged(code);
  // A sign-in without the supplement's code fails with the plain one.
  const Enciphered plain = encipher({currentCode()});
  answer("0;;" + plain.ciphers[0] + ";" + plain.tempKey + ";" + plain.iv);
  // The device now holds the supplement, so a pushed code of the secret alone is refused. The
  // message stays empty because the push itself worked and only the code check failed.
  EXPECT_EQ(push(d, message), -1);
  EXPECT_EQ(message, "");
}

// A result code other than 0 passes the service's text on to the user and is an ordinary level-7
// line, even if all fields are present. A reply with code 0 or none and fewer than five fields is
// an error at level 1: the user sees only "Authenticator failed", while the log keeps the reply.
// "0;a;b;c" is one field short.
TEST_F(PushTest, ServiceRefusalsAndShortReplies) {
  struct Case {
    std::string reply, message;
    int level;
    std::string line;
  };
  const Case cases[] = {
      {"3;User denied", "User denied", 7, "Authenticator failed, rc: 3, error: User denied"},
      {"7;Timeout;x;y;z", "Timeout", 7, "Authenticator failed, rc: 7, error: Timeout"},
      {"0;;abc", "Authenticator failed", 1, "Authenticator failed, response too short: '0;;abc'"},
      {"0;a;b;c", "Authenticator failed", 1, "Authenticator failed, response too short: '0;a;b;c'"},
      {"<html>gateway</html>", "Authenticator failed", 1,
       "Authenticator failed, response too short: '<html>gateway</html>'"},
      {"", "Authenticator failed", 1, "Authenticator failed, response too short: ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answer(c.reply);
    Otp d = device(kQotp);
    std::string message;
    EXPECT_EQ(push(d, message), -1);
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(logged(c.level, c.line));
    EXPECT_EQ(d.statusCode, "");
  }
}

TEST_F(PushTest, CodesThatCannotBeDecipheredRaise) {
  const Enciphered e = encipher({"123456"});
  // One broken part per reply: a code that is not Base64, a temporary key of three bytes, an IV of
  // three bytes. These raise an error, unlike a wrong code, which is an answer to the check.
  const std::string cases[] = {
      "0;;not*base64;" + e.tempKey + ";" + e.iv,
      "0;;" + e.ciphers[0] + ";" + ConfigHelper::toBase64(Bytes{1, 2, 3}) + ";" + e.iv,
      "0;;" + e.ciphers[0] + ";" + e.tempKey + ";" + ConfigHelper::toBase64(Bytes{1, 2, 3}),
  };
  for (const auto& reply : cases) {
    answer(reply);
    Otp d = device(kQotp);
    std::string message;
    EXPECT_THROW(push(d, message), Error) << reply;
  }
  // Deciphered but no code: a failed check.
  const Enciphered words = encipher({"abcdef"});
  // Everything deciphers here, but "abcdef" is not numeric, so it ends like a mistyped code with
  // -1 and no exception.
  answer("0;;" + words.ciphers[0] + ";" + words.tempKey + ";" + words.iv);
  Otp d = device(kQotp);
  std::string message;
  EXPECT_EQ(push(d, message), -1);
}

// Measures which limit ends a push that gets no answer: the 3 seconds left to the service, or the
// end of the request if that comes first. At the same time another logon must go through quickly,
// which would fail if a lock were held during the wait.
TEST_F(PushTest, SilentServiceFailsByTheDeadlineWhileOthersGoOn) {
  answer("0;;x;y;z", 8000);
  // Connected beforehand, so the time measured belongs to the code request alone. The reply comes
  // after 8 seconds, later than both limits.
  ASSERT_NO_FATAL_FAILURE(client->connectCheck());
  ASSERT_TRUE(client->connected());
  struct Case {
    const char* what;
    std::chrono::milliseconds requestLeft, limit;
  } cases[] = {
      {"service time-out (5 - 2 s)", std::chrono::milliseconds(60000), std::chrono::milliseconds(4500)},
      {"request's end", std::chrono::milliseconds(700), std::chrono::milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountMgmt::Services s;
    s.deadline = std::chrono::steady_clock::now() + c.requestLeft;
    std::atomic<bool> pushing{true};
    int other = 0;
    std::chrono::steady_clock::duration otherTook{};
    // Another logon with a typed code while the push waits.
    std::thread t([&] {
      // Gives the push time to reach its wait, so that the two checks really overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Otp typed = device(kQotp);
      std::string m;
      const auto start = std::chrono::steady_clock::now();
      // Uses the same keys and client as the waiting push but its own device, user and message.
      // Its result and duration are read only after the join, so they need no lock.
      other = AccountMgmt::validateOTP(log, "sync-8", typed, "eve", "WS2", "pw" + currentCode(), 20, profile->get(),
                                       nullptr, m, false, true, AccountMgmt::Services{keys, client});
      otherTook = std::chrono::steady_clock::now() - start;
    });
    Otp d = device(kQotp);
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(push(d, message, false, s), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    pushing = false;
    t.join();
    EXPECT_LT(took, c.limit);
    // The lower bound shows that the push did wait and did not fail at once: 650 ms where the
    // request has 700 ms left, and 2900 ms where the service's 3 seconds decide.
    EXPECT_GT(took, c.requestLeft < c.limit ? c.requestLeft - std::chrono::milliseconds(50)
                                            : std::chrono::milliseconds(2900));
    EXPECT_EQ(message, "The connection timed out.");
    EXPECT_TRUE(logged(1, "Authenticator failed"));
    EXPECT_EQ(other, 6);
    EXPECT_LT(otherTook, std::chrono::milliseconds(500));
  }
}

TEST_F(PushTest, NoTimeLeftSendsNothing) {
  answer("3;User denied");
  client->connectCheck();
  ASSERT_TRUE(client->connected());
  const size_t before = stub.requests().size();
  AccountMgmt::Services late;
  // The deadline is already reached when the push looks at it. The client is connected and the
  // stub would answer at once, so the time-out message can only come from the check of the time
  // left.
  late.deadline = std::chrono::steady_clock::now();
  Otp d = device(kQotp);
  std::string message;
  EXPECT_EQ(push(d, message, false, late), -1);
  EXPECT_EQ(message, "The connection timed out.");
  EXPECT_EQ(stub.requests().size(), before);
}

// Peers that accept the connection and never finish the TLS handshake: the
// connection check or the code request ends by the deadline all the same.
TEST_F(PushTest, HandshakeThatNeverEndsFailsByTheDeadline) {
  answer("3;User denied");
  struct Case {
    const char* what;
    bool checkFirst;  // the client is not yet connected: the check hangs
    std::chrono::milliseconds dripEvery;
    const char* message;
  } cases[] = {
      {"silent peer, connection check", true, std::chrono::milliseconds(0),
       "Web service communication failed, will retry on next sync request."},
      {"dripping peer, connection check", true, std::chrono::milliseconds(100),
       "Web service communication failed, will retry on next sync request."},
      {"silent peer, code request", false, std::chrono::milliseconds(0), "The connection timed out."},
      {"dripping peer, code request", false, std::chrono::milliseconds(100), "The connection timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SilentListener silent(c.dripEvery);
    const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port());
    WebService::Config cfg = client->config();
    // Decides which step meets the silent peer. If the client's own address is the silent one, the
    // connection check hangs. Otherwise the client connects to the stub first, and only the
    // address in the profile leads the code request to the silent peer.
    if (c.checkFirst) cfg.address = silentAddress;
    auto own = std::make_shared<WebService>(log, keys, cfg);
    if (!c.checkFirst) {
      own->connectCheck();
      ASSERT_TRUE(own->connected());
    }
    // 0x3c is 60 seconds, far more than the 800 ms of the request, so it must be the deadline that
    // ends the call.
    Profile pushTo("enableMFA=0x4\nMFAServiceTimeout=0x3c\nMFAWebServiceAddress=\"" +
                   (c.checkFirst ? stub.address() : silentAddress) +
                   "\"\nOTPWebServiceDomainName=\"corp\"\nOTPWebServiceDomainUUID=\"dom-uuid\"\n");
    AccountMgmt::Services s{keys, own};
    s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    Otp d = device(kQotp);
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    // No client events are passed: the push runs without them and the result depends on the
    // service alone.
    EXPECT_EQ(AccountMgmt::validateOTP(log, "sync-9", d, "bob", "WS1", "Passw0rd!", 20, pushTo.get(), nullptr,
                                       message, false, true, s),
              -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    EXPECT_EQ(message, c.message);
    // Proves that the connection reached the silent peer; an address that was refused would not
    // test the handshake at all.
    EXPECT_GE(silent.accepted(), 1u);
    // The connection is closed when the call returns, not later.
    EXPECT_TRUE(silent.waitAllClosed(std::chrono::milliseconds(500)));
  }
}

TEST_F(PushTest, UnreachableServiceIsReportedAndRetriedNextTime) {
  // The service answers, but with status 503, which the connection check must count as a failure
  // just like no answer.
  stub.setReplies(R"({"/api/CheckVersion": {"status": 503, "body": "down"}})");
  Otp d = device(kQotp);
  std::string message;
  EXPECT_EQ(push(d, message), -1);
  EXPECT_EQ(message, "Web service communication failed, will retry on next sync request.");
  EXPECT_TRUE(logged(7, "Trying to reconnect to the web service..."));
  // The connection is checked before the client is told, so the user is not asked to wait for a
  // push that cannot come.
  EXPECT_TRUE(events.sent.empty());
  EXPECT_FALSE(lineStarting("Web service communication failed, will retry on next sync request (").empty());
  // Without keys or client nothing is tried.
  Otp e = device(kQotp);
  // With only one of the two set the push counts as not set up: the message differs from that of a
  // failed connection, and nothing is sent.
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", e, "bob", "WS1", "pw", 20, profile->get(), &events, message, false,
                                     true, AccountMgmt::Services{nullptr, client}),
            -1);
  EXPECT_EQ(message, "Authenticator failed, OTP Web Service is not enabled!");
}

}  // namespace
}  // namespace asx
