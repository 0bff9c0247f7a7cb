/*
 * Pins down how a group's second-factor policy is parsed, judged against the clock, written back
 * and logged. Tables of literal texts are parsed with one fixed time, which makes the edge between
 * 9 and 10 seconds before a deadline exact; just two checks use the real clock, with room to
 * spare. The central rule is that a damaged policy is emptied and yet still demands a second
 * factor. The writing tests cover both parsed policies and fields set by hand, and a recorder in
 * place of a real log target catches the lines of the last test.
 */
#include "common/store/AccountManagementConfigAttribute.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

using Amca = AccountManagementConfigAttribute;

constexpr int64_t kNow = 1'700'000'000;  // the fixed clock of these tests

// The text of a Unix time some seconds from kNow: at(9) is "1700000009" and at(-50) is
// "1699999950".
std::string at(int64_t offset) { return std::to_string(kNow + offset); }

// Valid rows state every field, so a default that is filled in shows as well: "VAM1:MFAType=fido2"
// yields "0" for required, update and the resident-key flag. A deadline that is kept stays as the
// text that was read, blanks and plus sign included, while one with at most 9 seconds left is
// replaced by "3".
TEST(AccountManagementConfigAttribute, ParsesEntriesAndChecksThem) {
  struct Case {
    std::optional<std::string> value;
    bool valid;
    std::string error;
    // The defaults let the rows of refused values stop after the error; the loop does not read
    // these fields for them.
    std::string type = {}, digits = {}, algorithm = {}, period = {}, required = {}, update = {}, asp = {}, rk = {};
  } cases[] = {
      {"VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30", true, "", "totp", "6", "SHA1", "30", "0", "0", "", ""},
      {"VAM1:OTPPeriod=240;MFAType=qotp;OTPAlgorithm=SHA512;OTPDigits=8;MFARequired=1;MFAUpdate=2;ASPwd=1", true, "",
       "qotp", "8", "SHA512", "240", "1", "2", "1", ""},
      {"VAM1:MFAType=hotp;OTPDigits=7;OTPAlgorithm=SHA256;;", true, "", "hotp", "7", "SHA256", "", "0", "0", "", ""},
      {"VAM1:MFAType=fido2", true, "", "fido2", "", "", "", "0", "0", "", "0"},
      {"VAM1:MFAType=fido2;FIDO2UseRK=1;ASPwd=", true, "", "fido2", "", "", "", "0", "0", "", "1"},
      {"VAM1:MFARequired=3;MFAUpdate=-5", true, "", "", "", "", "", "3", "-5", "", ""},
      {"VAM1:MFARequired=0;MFARequired=1", true, "", "", "", "", "", "1", "0", "", ""},  // the later entry wins
      {"VAM1:", true, "", "", "", "", "", "0", "0", "", ""},
      {"VAM1", true, "", "", "", "", "", "0", "0", "", ""},
      {"OTHER1:MFAType=totp", true, "", "", "", "", "", "0", "0", "", ""},
      {std::nullopt, true, "", "", "", "", "", "0", "0", "", ""},
      // Deadlines, against the fixed clock.
      {"VAM1:MFARequired=2", true, "", "", "", "", "", "3", "0", "", ""},
      {"VAM1:MFARequired=" + at(9), true, "", "", "", "", "", "3", "0", "", ""},
      {"VAM1:MFARequired=" + at(10), true, "", "", "", "", "", at(10), "0", "", ""},
      {"VAM1:MFARequired= +" + at(3600) + " ", true, "", "", "", "", "", " +" + at(3600) + " ", "0", "", ""},
      // Refusals: the policy is emptied, and a second factor stays required.
      {"VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=29", false, "Unsupported OTP period: 29"},
      {"VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=241", false, "Unsupported OTP period: 241"},
      {"VAM1:OTPPeriod=abc", false, "Unsupported OTP period: abc"},
      {"VAM1:MFAType=sms", false, "Unknown MFA type: sms"},
      {"VAM1:MFAType=TOTP", false, "Unknown MFA type: TOTP"},
      {"VAM1:OTPDigits=9", false, "Unsupported OTP digits: 9"},
      {"VAM1:OTPAlgorithm=MD5", false, "Unsupported OTP algorithm: MD5"},
      {"VAM1:MFARequired=soon", false, "Unsupported MFA required: soon"},
      {"VAM1:MFARequired=99999999999", false, "Unsupported MFA required: 99999999999"},
      {"VAM1:MFAUpdate=x", false, "Unsupported MFA update: x"},
      {"VAM1:ASPwd=2", false, "Unsupported account session password (ASP) value: 2"},
      {"VAM1:Foo=1", false, "The account management config attribute contains unknown values!"},
      {"VAM1:mfatype=totp", false, "The account management config attribute contains unknown values!"},
      {"VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1", false, "Not all required values are set for TOTP/QOTP!"},
      {"VAM1:MFAType=qotp;OTPDigits=6;OTPPeriod=30", false, "Not all required values are set for TOTP/QOTP!"},
      {"VAM1:MFAType=hotp;OTPDigits=6", false, "Not all required values are set for HOTP!"},
  };
  for (const auto& c : cases) {
    const std::string label = c.value.value_or("<absent>");
    const Amca a("VAM", c.value, kNow);
    EXPECT_EQ(a.valid, c.valid) << label;
    EXPECT_EQ(a.error, c.error) << label;
    // Holds in each row, even for a foreign or absent value, because the prefix is taken from the
    // first argument and not from the text.
    EXPECT_EQ(a.accountMgmtPrefix, "VAM1:") << label;
    if (c.valid) {
      EXPECT_EQ(a.otpType, c.type) << label;
      EXPECT_EQ(a.otpDigits, c.digits) << label;
      EXPECT_EQ(a.otpAlgorithm, c.algorithm) << label;
      EXPECT_EQ(a.otpPeriod, c.period) << label;
      EXPECT_EQ(a.otpRequired, c.required) << label;
      EXPECT_EQ(a.otpUpdate, c.update) << label;
      EXPECT_EQ(a.asPwd, c.asp) << label;
      EXPECT_EQ(a.fido2UseRK, c.rk) << label;
    } else {
      EXPECT_EQ(a.otpType, "") << label;
      // The joined text is empty only when all four are. This shows that entries read before the
      // bad one are discarded: with OTPPeriod=29 the type, digits and algorithm had been accepted
      // already.
      EXPECT_EQ(a.otpDigits + a.otpAlgorithm + a.otpPeriod + a.asPwd, "") << label;
      EXPECT_EQ(a.otpUpdate, "0") << label;
      EXPECT_EQ(a.otpRequired, "3") << label << ": a damaged policy must not waive the second factor";
      // The emptied policy must also work for a caller that looks only at otpRequired and passes
      // it on, without asking for valid.
      EXPECT_TRUE(Amca::isRequired(a.otpRequired, kNow)) << label;
    }
  }
  // A default object was not read from anything: it is not valid, and its otpRequired is empty
  // where a parsed policy without that entry has "0".
  const Amca none;
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.otpRequired, "");
  // Without a prefix even a well-formed value is not read. The type stays empty, and the result is
  // valid because nothing was damaged.
  const Amca noPrefix(std::nullopt, "VAM1:MFAType=totp", kNow);
  EXPECT_TRUE(noPrefix.valid);
  EXPECT_EQ(noPrefix.otpType, "");
  EXPECT_EQ(noPrefix.otpRequired, "0");
}

// The two functions are tested on bare texts, without a policy object. An absent or empty text
// means no requirement, but a present one that is not an integer, or does not fit 32 bits, counts
// as required.
TEST(AccountManagementConfigAttribute, RequiredAndClientValueAgainstAFixedClock) {
  struct Case {
    std::optional<std::string> value;
    bool required;
  } cases[] = {
      {std::nullopt, false}, {"", false},          {"0", false},        {"1", false},        {"3", true},
      {"2", true},           {at(9), true},        {at(10), false},     {at(11), false},     {at(-100), true},
      {" 3 ", true},         {"+1", false},        {"garbage", true},   {"99999999999", true},
  };
  // The edge runs between at(9), which is required, and at(10), which is not. Blanks and a plus
  // sign do not hide a mode: " 3 " is read as 3 and "+1" as 1.
  for (const auto& c : cases) {
    EXPECT_EQ(Amca::isRequired(c.value, kNow), c.required) << c.value.value_or("<absent>");
  }
  struct Client {
    std::string value, expected;
  } clients[] = {
      {at(3), "10"}, {at(-50), "10"}, {at(100), "100"}, {"3", "3"}, {"0", "0"}, {"", ""}, {"12", "10"}, {"abc", "abc"},
  };
  // at(100) gives the 100 seconds left; at(3) and at(-50) are raised to the least value, 10. The
  // length decides first: "3" has one character and stays, while "12" is taken as a time long past
  // and gives "10".
  for (const auto& c : clients) EXPECT_EQ(Amca::convertToClientValue(c.value, kNow), c.expected) << c.value;
  // The default clock is the system's.
  EXPECT_TRUE(Amca::isRequired(std::to_string(Amca::unixNow() + 5)));
  // Sixty seconds leave about fifty to spare before the limit of 9 is reached, so a slow run does
  // not upset this. The five seconds above are within the limit from the start and can only
  // shrink.
  EXPECT_FALSE(Amca::isRequired(std::to_string(Amca::unixNow() + 60)));
}

// Entries are given in mixed order to show that the written order is fixed by the type. Defaults
// are written out, and what a type does not use is left out: the hotp row loses its OTPPeriod.
TEST(AccountManagementConfigAttribute, WrittenForm) {
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      {"VAM1:OTPPeriod=60;OTPDigits=8;OTPAlgorithm=SHA256;MFAType=totp;ASPwd=1",
       "VAM1:MFAType=totp;MFARequired=0;MFAUpdate=0;OTPDigits=8;OTPAlgorithm=SHA256;OTPPeriod=60;ASPwd=1"},
      {"VAM1:MFAType=qotp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3",
       "VAM1:MFAType=qotp;MFARequired=3;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd="},
      {"VAM1:MFAType=hotp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30",
       "VAM1:MFAType=hotp;MFARequired=0;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;ASPwd="},
      {"VAM1:MFAType=fido2;MFAUpdate=1", "VAM1:MFAType=fido2;MFARequired=0;MFAUpdate=1;FIDO2UseRK=0;ASPwd="},
      {"VAM1:ASPwd=0", "VAM1:MFARequired=0;MFAUpdate=0;ASPwd=0"},
  };
  for (const auto& c : cases) {
    const Amca a("VAM", c.in, kNow);
    ASSERT_TRUE(a.valid) << c.in;
    EXPECT_EQ(a.getWriteBackValue(), c.written) << c.in;
    // Reading the written text must lead to the same text again. This also proves that the closing
    // "ASPwd=" with no value is accepted by the parser.
    const Amca again("VAM", a.getWriteBackValue(), kNow);
    EXPECT_EQ(again.getWriteBackValue(), c.written) << "round trip of " << c.in;
  }
  Amca empty;
  // A default object has no prefix, so it is set by hand; the empty result then comes from the
  // empty otpRequired and not from a missing prefix.
  empty.accountMgmtPrefix = "VAM1:";
  EXPECT_EQ(empty.getWriteBackValue(), "") << "no type and no requirement";
  Amca a("VAM", "VAM1:MFAType=fido2;FIDO2UseRK=1;ASPwd=1", kNow);
  // The type is gone after this, so the short form without a type is written. The resident-key
  // flag survives in its field but no longer appears in the text.
  a.setEmpty();
  EXPECT_EQ(a.getWriteBackValue(), "VAM1:MFARequired=0;MFAUpdate=0;ASPwd=");
  EXPECT_EQ(a.fido2UseRK, "1") << "setEmpty keeps the resident-key flag";
}

// An empty otpRequired suppresses the text only when the type is not a known one: fido2 still
// writes "MFARequired=" with no value, whereas "TOTP" in capitals counts as no type and gives an
// empty text.
TEST(AccountManagementConfigAttribute, WrittenFormOfSetFields) {
  // The console writes whatever texts the fields hold; the type decides the
  // entries, compared exactly.
  struct Case {
    const char* type;
    const char* required;
    const char* written;
  } cases[] = {
      {"totp", "1", "VAM1:MFAType=totp;MFARequired=1;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd=1"},
      {"hotp", "1", "VAM1:MFAType=hotp;MFARequired=1;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;ASPwd=1"},
      {"fido2", "", "VAM1:MFAType=fido2;MFARequired=;MFAUpdate=0;FIDO2UseRK=1;ASPwd=1"},
      {"TOTP", "1", "VAM1:MFARequired=1;MFAUpdate=0;ASPwd=1"},
      {"", "3", "VAM1:MFARequired=3;MFAUpdate=0;ASPwd=1"},
      {"TOTP", "", ""},
  };
  for (const auto& c : cases) {
    // An absent value gives a valid, empty policy that already has its prefix. Every field is then
    // filled, so an entry missing from the written text was left out because of the type and not
    // for want of a value.
    Amca a("VAM", std::nullopt, kNow);
    a.otpType = c.type;
    a.otpRequired = c.required;
    a.otpUpdate = "0";
    a.otpDigits = "6";
    a.otpAlgorithm = "SHA1";
    a.otpPeriod = "30";
    a.fido2UseRK = "1";
    a.asPwd = "1";
    EXPECT_EQ(a.getWriteBackValue(), c.written) << c.type << "/" << c.required;
  }
}

// A group value is taken only when it begins with the full "VAM1:", compared with case. "VAM1"
// without the colon is therefore none here, although the constructor accepts it as an empty
// policy.
TEST(AccountManagementConfigAttribute, FromDataOfADirectoryValue) {
  struct Case {
    std::optional<std::string> text;
    bool some;
    bool valid;
  } cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"VAM", false, false},
      {"VAM1", false, false},
      {"VAM2:MFARequired=1", false, false},
      {"vam1:MFARequired=1", false, false},
      {"XYZ1:MFARequired=1", false, false},
      {"VAM1:", true, true},
      {"VAM1:MFARequired=3;ASPwd=1", true, true},
      {"VAM1:MFAType=sms", true, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.value_or("<absent>");
    const auto a = Amca::fromData("VAM", c.text, kNow);
    // ASSERT, because the checks below depend on whether there is a value; for rows without one
    // the loop goes on to the next.
    ASSERT_EQ(a.has_value(), c.some) << label;
    if (!a) continue;
    // "VAM1:MFAType=sms" is the row that separates the two answers: it has the prefix, so an
    // object comes back, but that object is not valid.
    EXPECT_EQ(a->valid, c.valid) << label;
    EXPECT_FALSE(a->empty) << label << ": a value of the prefix, even a damaged one, is not empty";
    EXPECT_EQ(a->accountMgmtPrefix, "VAM1:") << label;
  }
  // The flag tells "no policy was read" from "a policy without entries". Absent and foreign values
  // leave it true, and a value of the prefix clears it.
  EXPECT_TRUE(Amca().empty);
  EXPECT_TRUE(Amca("VAM", std::nullopt, kNow).empty);
  EXPECT_TRUE(Amca("VAM", "OTHER1:MFARequired=1", kNow).empty);
  EXPECT_FALSE(Amca("VAM", "VAM1:MFARequired=1", kNow).empty);
}

// Log target that keeps level, message, file and member of each line in the order sent. Its level
// of 7 matches the level at which dump sends.
struct Recorder : Log {
  std::vector<std::tuple<int32_t, std::string, std::string, std::string>> got;
  Recorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view f, std::string_view mem, int32_t) override {
    got.emplace_back(l, m, std::string(f), std::string(mem));
  }
};

// Three calls are made and two lines are expected: dump writes one, logIfInvalid is silent for the
// valid policy and writes the other for the damaged one.
TEST(AccountManagementConfigAttribute, DumpAndInvalidLogLines) {
  LogDispatcher log;
  auto rec = std::make_unique<Recorder>();
  // Taken before the move, since log owns the recorder from the next line on; r must not be used
  // once log is gone.
  Recorder* r = rec.get();
  log.addTarget(std::move(rec));
  const Amca good("VAM", "VAM1:MFAType=fido2", kNow);
  good.dump(log);
  good.logIfInvalid(log);
  const Amca bad("VAM", "VAM1:Foo=1", kNow);
  bad.logIfInvalid(log);
  ASSERT_EQ(r->got.size(), 2u);
  EXPECT_EQ(std::get<0>(r->got[0]), 7);
  // The whole line is compared, so a new field in dump has to be added here too. The "0" values
  // were not in the text; they are the defaults filled in while parsing.
  EXPECT_EQ(std::get<1>(r->got[0]),
            "AMCA valid: TRUE, otpType: 'fido2', otpDigits: '', otpAlgorithm: '', otpPeriod: '', otpRequired: '0', "
            "otpUpdate: '0', asPwd: '', fido2UseRK: '0', accountMgmtPrefix: 'VAM1:', error: ''");
  // File and member are fixed texts that dump passes itself, so moving or renaming the source does
  // not change them.
  EXPECT_EQ(std::get<2>(r->got[0]), "shared/AccountManagementConfigAttribute");
  EXPECT_EQ(std::get<3>(r->got[0]), "dump");
  EXPECT_EQ(std::get<0>(r->got[1]), 1);
  EXPECT_EQ(std::get<1>(r->got[1]),
            "The account management config attribute value is not valid: The account management config attribute "
            "contains unknown values!");
}

}  // namespace
}  // namespace asx
