/*
 * Pins down how a user's sign-in attribute is read from text, changed and written back. Literal
 * texts go through the constructor, and the fields, the error and the written form are compared
 * with literal expectations, so a change of the stored format shows up as a failing row. The later
 * tests build on that: change detection compares the text to be written with the text read, a
 * damaged value must leave the store alone, and the last test holds devices against group policies
 * parsed at a fixed time. Each test builds its own objects, so their order does not matter.
 */
#include "common/store/AccountManagementAttribute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/store/AccountManagementConfigAttribute.h"

namespace asx {
namespace {

using Ama = AccountManagementAttribute;

// Log target that keeps what it is sent. File and member arrive as string views, which own
// nothing, so they are turned into strings before the call returns.
struct Recorder : Log {
  struct Rec {
    int32_t level;
    std::string message, file, member;
  };
  std::vector<Rec> got;
  Recorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view f, std::string_view mem, int32_t) override {
    got.push_back({l, m, std::string(f), std::string(mem)});
  }
};

// A valid row expects no error; a refused one expects exactly the given message. The written form
// differs from the input where reading normalises: "TOTP" comes back in lower case, surplus fields
// are dropped, and a device status with too few parts is dropped whole, so "SEC,E;20240101000000"
// returns as plain "SEC".
TEST(AccountManagementAttribute, ReadsAndWritesBackValues) {
  struct Case {
    std::optional<std::string> in;
    bool valid;
    std::string error;  // part of the message when not valid
    std::string written;
  } cases[] = {
      {"VAM1:A1:M;totp;6;SHA1;30;0;JBFHX9CSUMMI2IFV:", true, "", "VAM1:A1:M;totp;6;SHA1;30;0;JBFHX9CSUMMI2IFV:"},
      {"OTH1:A1:M;totp;6;SHA1;30;0;JBFHX9CSUMMI2IFV:", true, "", "VAM1:A0:M:"},
      {std::nullopt, true, "", "VAM1:A0:M:"},
      {"VAM1", true, "", "VAM1:A0:M:"},
      {"VAM1:A1", true, "", "VAM1:A1:M:"},
      {"VAM1::::extra", true, "", "VAM1:A0:M:"},
      {"VAM1:A0:Mbob;TOTP;8;SHA512;60;0;SEC:", true, "", "VAM1:A0:Mbob;totp;8;SHA512;60;0;SEC:"},
      {"VAM1:A0:M;fido2;1:", true, "", "VAM1:A0:M;fido2;;;;1;;:"},
      {"VAM1:A0:Mu;fido2:", true, "", "VAM1:A0:Mu;fido2;;;;;;:"},
      {"VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC:", true, "", "VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC:"},
      // The signature counter: a ninth field, kept with the status behind it; further fields are dropped.
      {"VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC;42:", true, "", "VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC;42:"},
      {"VAM1:A0:Mu;fido2;UID;CID;PK;0;TXT;USEC;7,L;20240101000000;:", true, "",
       "VAM1:A0:Mu;fido2;UID;CID;PK;0;TXT;USEC;7,L;20240101000000;:"},
      {"VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC;42;more:", true, "", "VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC;42:"},
      {"VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC;:", true, "", "VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC:"},
      {"VAM1:A0:Mu;qotp;6;SHA256;30;0;SEC;SUPP:", true, "", "VAM1:A0:Mu;qotp;6;SHA256;30;0;SEC;SUPP:"},
      {"VAM1:A0:Mu;qotp;6;SHA256;30;0;SEC;SUPP;X:", true, "", "VAM1:A0:Mu;qotp;6;SHA256;30;0;SEC;:"},
      {"VAM1:A0:Mu;qotp;6;SHA256;30;0;SEC:", true, "", "VAM1:A0:Mu;qotp;6;SHA256;30;0;SEC;:"},
      {"VAM1:A0:Mu;hotp;7;SHA256;42;SEC;extra:", true, "", "VAM1:A0:Mu;hotp;7;SHA256;42;SEC:"},
      {"VAM1:A0:Mu;morotp;a;b;c:", true, "", "VAM1:A0:Mu;morotp;a;b;c:"},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;SEC,E;20240101000000;:", true, "",
       "VAM1:A0:Mu;totp;6;SHA1;30;0;SEC,E;20240101000000;:"},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;SEC,E;20240101000000:", true, "", "VAM1:A0:Mu;totp;6;SHA1;30;0;SEC:"},
      // The guard of the codes behind the device status; written also without a status code.
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;SEC,L;20240101000000;;3;1767000000;58900000:", true, "",
       "VAM1:A0:Mu;totp;6;SHA1;30;0;SEC,L;20240101000000;;3;1767000000;58900000:"},
      {"VAM1:A0:Mu;hotp;6;SHA1;4;SEC,;;;2:", true, "", "VAM1:A0:Mu;hotp;6;SHA1;4;SEC,;;;2;;:"},
      {"VAM1:A0:Mu;qotp;6;SHA1;30;0;SEC;SUPP,E;20240101000000;;;;77:", true, "",
       "VAM1:A0:Mu;qotp;6;SHA1;30;0;SEC;SUPP,E;20240101000000;;;;77:"},
      {"VAM1:A1:M:S1/0/0/ok;20240101000000;", true, "", "VAM1:A1:M:S1/0/0/ok;20240101000000;"},
      {"VAM1:A1:M:S;x;", true, "", "VAM1:A1:M:"},  // an empty result writes no status
      {"VAM1:A2:M:", false, "Invalid data in Account Session Password field!", "VAM1:A0:M:"},
      {"VAM1:A1:X;u;totp:", false, "MFADevice has an illegal start", "VAM1:A0:M:"},
      {"VAM1:A1:Mu:", false, "OTPValue is too short(2)!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;hotp;6;SHA1;1:", false, "OTPValue is too short for type HOTP!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;totp;6;SHA1;30;0:", false, "OTPValue is too short for type TOTP!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;qotp;6;SHA1;30;0:", false, "OTPValue is too short for type QOTP!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;morotp;a;b:", false, "OTPValue is too short for type MOROTP!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;fido2;a;b:", false, "OTPValue is too short for type FIDO2!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;fido2;a;b;c;d;e:", false, "OTPValue is too short for type FIDO2!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;sms;1:", false, "Unknown token type 'sms'!", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;totp;9;SHA1;30;0;S:", false, "Illegal OTP length! Only 6, 7 or 8 are supported.", "VAM1:A0:M:"},
      {"VAM1:A1:Mu;totp;6;MD5;30;0;S:", false,
       "Illegal OTP hash algorithm! Only SHA1, SHA256 and SHA512 are supported.", "VAM1:A0:M:"},
      {"VAM1:A1:M:Xbad", false, "Status has an illegal start", "VAM1:A0:M:"},
      {"VAM1:A1:M:S1;2", false, "Status has an illegal number of elements", "VAM1:A0:M:"},
  };
  // Example: "VAM1:A0:M;fido2;1:" has a single field behind the type. It is taken as the
  // resident-key flag, the fourth of six fido2 fields, so it is written as "fido2;;;;1;;" with the
  // other five empty. Two or five fields are refused as too short.
  for (const auto& c : cases) {
    const std::string label = c.in.value_or("<absent>");
    const Ama a("VAM", c.in);
    EXPECT_EQ(a.valid, c.valid) << label;
    // A refused text leaves no half-read parts behind: in "VAM1:A1:Mu:" the A1 was readable, yet
    // the value is 0 afterwards and the written form is the empty "VAM1:A0:M:".
    if (!c.valid) {
      EXPECT_EQ(a.error, c.error) << label;
      EXPECT_EQ(a.otp.type, "") << label;
      EXPECT_EQ(a.asp.value, 0) << label;
    } else {
      EXPECT_EQ(a.error, "") << label;
    }
    EXPECT_EQ(a.getWriteBackValue(false), c.written) << label;
  }
}

// Checks which position lands in which field. The round trips above cannot show this, because two
// fields swapped in both reading and writing would still give the same text.
TEST(AccountManagementAttribute, FieldsOfADevice) {
  const Ama totp("VAM", "VAM1:A1:M;totp;6;SHA1;30;0;JBFHX9CSUMMI2IFV:");
  EXPECT_EQ(totp.asp.value, 1);
  EXPECT_EQ(totp.otp.userName, "");
  EXPECT_EQ(totp.otp.type, "totp");
  EXPECT_EQ(totp.otp.digits, "6");
  EXPECT_EQ(totp.otp.algorithm, "SHA1");
  EXPECT_EQ(totp.otp.period, "30");
  EXPECT_EQ(totp.otp.totpReserved, "0");
  EXPECT_EQ(totp.otp.secret, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(totp.status.result, "");
  EXPECT_EQ(totp.aspText, "A1");
  EXPECT_EQ(totp.valuePrefix, "VAM1:");

  // Two statuses occur in one text. What follows the comma belongs to the device (L, the time, d);
  // the part that starts with S belongs to the attribute as a whole (1, t, x). The ASP part
  // between the first two colons may be empty.
  const Ama hotp("VAM", "VAM1::Mbob;hotp;8;SHA512;17;SEC,L;20240102030405;d:S1;t;x");
  EXPECT_EQ(hotp.otp.hotpCounter, "17");
  EXPECT_EQ(hotp.otp.secret, "SEC");
  EXPECT_EQ(hotp.otp.statusCode, "L");
  EXPECT_EQ(hotp.otp.statusTime, "20240102030405");
  EXPECT_EQ(hotp.otp.statusDetail, "d");
  EXPECT_EQ(hotp.status.result, "1");
  EXPECT_EQ(hotp.status.detail, "x");

  const Ama fido("VAM", "VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC:");
  EXPECT_EQ(fido.otp.fido2UserId, "UID");
  EXPECT_EQ(fido.otp.fido2CredentialId, "CID");
  EXPECT_EQ(fido.otp.fido2PubKey, "PK");
  EXPECT_EQ(fido.otp.fido2ResidentKey, "1");
  EXPECT_EQ(fido.otp.fido2CredentialText, "TXT");
  EXPECT_EQ(fido.otp.fido2UserSecret, "USEC");
  EXPECT_EQ(fido.otp.fido2SignCount, "") << "an entry without a counter";
  // The counter is held as text, so the largest unsigned 32-bit value comes back digit for digit.
  EXPECT_EQ(Ama("VAM", "VAM1:A0:Mu;fido2;UID;CID;PK;1;TXT;USEC;4294967295:").otp.fido2SignCount, "4294967295");

  const Ama mor("VAM", "VAM1:A0:Mu;morotp;a;b;c:");
  // Joining the three in order catches an empty or swapped field with one comparison.
  EXPECT_EQ(mor.otp.morotpData1 + mor.otp.morotpData2 + mor.otp.morotpData3, "abc");
}

// The comparison is between texts, not fields: a valid value counts as changed when what would be
// written differs from what was read.
TEST(AccountManagementAttribute, HasChangedComparesWithTheReadText) {
  Ama same("VAM", "VAM1:A1:Mu;totp;6;SHA1;30;0;S:");
  EXPECT_FALSE(same.hasChanged());
  same.status.result = "1/0/0/ok";
  EXPECT_TRUE(same.hasChanged());

  // No field is touched here, yet "VAM1::M:" would be written as "VAM1:A0:M:", and that alone is a
  // change. An absent value is written the same way and so differs too.
  EXPECT_TRUE(Ama("VAM", "VAM1::M:").hasChanged()) << "an empty ASP part is written as A0";
  EXPECT_TRUE(Ama("VAM", std::nullopt).hasChanged());

  Ama device("VAM", "VAM1:A0:Mu;totp;6;SHA1;30;0;S:");
  // Only the device part goes; the prefix and A0 stay, so the result is still a well-formed value
  // and not an empty text.
  device.otp.setEmpty();
  EXPECT_TRUE(device.hasChanged());
  EXPECT_EQ(device.getWriteBackValue(false), "VAM1:A0:M:");
}

TEST(AccountManagementAttribute, DamagedValueIsNeverWrittenOverAndIsLogged) {
  // Writing back the empty attribute would erase the stored device and let the
  // next sign-in enrol a new one with the password alone.
  Ama damaged("VAM", "VAM1:A1:Mu;totp;9;SHA1;30;0;S:");
  ASSERT_FALSE(damaged.valid);
  // The statuses are edited on purpose. The test above shows that setting status.result makes a
  // valid value count as changed, so false here proves that being damaged overrules the
  // comparison.
  damaged.status.result = "0/2/49/bad";
  damaged.otp.setStatus("", "F");
  EXPECT_FALSE(damaged.hasChanged());
  EXPECT_EQ(damaged.otpText, "Mu;totp;9;SHA1;30;0;S") << "the read text stays for the administrator";

  LogDispatcher log;
  auto rec = std::make_unique<Recorder>();
  // The raw pointer has to be taken before the move: log owns the recorder afterwards, and r may
  // be used only while log lives.
  Recorder* r = rec.get();
  log.addTarget(std::move(rec));
  damaged.logIfInvalid(log);
  Ama("VAM", "VAM1:A1:M:").logIfInvalid(log);
  // Two objects were asked to log and the valid one must stay silent, hence one line. ASSERT stops
  // the test before got[0] is read from an empty list.
  ASSERT_EQ(r->got.size(), 1u);
  EXPECT_EQ(r->got[0].level, 1);
  EXPECT_EQ(r->got[0].message,
            "The account management attribute value is not valid: Illegal OTP length! Only 6, 7 or 8 are supported.");
}

TEST(AccountManagementAttribute, TestSuffixTimesAndHelpers) {
  const Ama a("VAM", "VAM1:A1:M:");
  // The suffix is "TEST" and a version-4 UUID: its third group starts with 4, its fourth with 8,
  // 9, a or b. It is made anew on each call, so two calls on the same const object differ, as the
  // next check shows.
  EXPECT_THAT(a.getWriteBackValue(true),
              ::testing::MatchesRegex("VAM1:A1:M::TEST[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a.getWriteBackValue(true), a.getWriteBackValue(true));

  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));  // 2024-01-02 03:04:05 UTC
  EXPECT_EQ(Ama::getUTCTime(t), "20240102030405");
  // The current time can be matched only by its shape: fourteen digits beginning with 20.
  EXPECT_THAT(Ama::getUTCTime(), ::testing::MatchesRegex("20[0-9]{12}"));

  Ama::OTP otp;
  // setStatus fills in the time itself. The clock cannot be predicted, so the expected text below
  // reuses otp.statusTime.
  otp.setStatus("", "E");
  EXPECT_EQ(otp.statusCode, "E");
  EXPECT_THAT(otp.statusTime, ::testing::MatchesRegex("[0-9]{14}"));
  // Even a device without user and type keeps its status: "M", the comma, then the code, the time
  // and an empty detail.
  EXPECT_EQ(Ama::OTP::toData(otp), "M,E;" + otp.statusTime + ";");

  // The characters ; , : / and | are taken out and the blank stays. The first three separate parts
  // of the stored text, so a message that kept them would be read back as extra fields.
  EXPECT_EQ(Ama::Status::cleanStaus("a;b,c:d/e|f g"), "abcdef g");
  EXPECT_EQ(Ama::Status::cleanStaus(std::nullopt), "");
  EXPECT_EQ(Ama::Status::cleanStaus(""), "");

  // Takes the device part without its leading M. No ASP text was read, so aspText is empty, while
  // the written form still fills in A0.
  const Ama enrolled = Ama::initWithOTPOnly("VAM", "bob;totp;6;SHA1;30;0;NEWSECRET");
  EXPECT_TRUE(enrolled.valid);
  EXPECT_EQ(enrolled.otp.secret, "NEWSECRET");
  EXPECT_EQ(enrolled.aspText, "");
  EXPECT_EQ(enrolled.getWriteBackValue(false), "VAM1:A0:Mbob;totp;6;SHA1;30;0;NEWSECRET:");
  EXPECT_FALSE(Ama::initWithOTPOnly("VAM", "bob;totp;6").valid);
}

// A time is formatted only when it has exactly 14 characters, counted as UTF-8 characters and not
// as bytes; separators go in after characters 4, 6, 8, 10 and 12. Digits are not required, hence
// the row of letters. A lead byte without its continuation, such as \xc6 before F, counts as one
// character. The literals are split after \xc6 and \xa9 because a hex escape would otherwise
// swallow the hex digit that follows.
TEST(AccountManagementAttribute, FormatTimeOfStoredTimes) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"2024010212030", ""},
      {"202401021203045", ""},
      {"20240102120304", "2024.01.02 12:03:04"},
      {"abcdefghijklmn", "abcd.ef.gh ij:kl:mn"},
      {"2024\xc3\xa9" "102120304", "2024.\xc3\xa9" "1.02 12:03:04"},  // 14 characters, one of two bytes
      {"2024\xc3\xa9" "10212030", ""},  // 13 characters in 14 bytes
      {"\x8a" "V\xc6" "FIDO2UseRKVA", ""},  // a stray continuation byte first is a character: 15
      {"\x8a" "V\xc6" "FIDO2UseRKV", "\x8a" "V\xc6" "F.ID.O2 Us:eR:KV"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountManagementAttribute::formatTime(c.in), c.out) << c.in.value_or("-");
  EXPECT_EQ(AccountManagementAttribute::formatTime(AccountManagementAttribute::getUTCTime()).size(), 19u);
}

// 0 means that the device fits the group's policy, 1 that it does not. Digits, algorithm and
// period all matter for totp, while a different period is ignored for hotp, which counts instead
// of using time. A policy without a type fits only an attribute without a device.
TEST(AccountManagementAttribute, DiffFromGroupPolicy) {
  // The time matters only for deadlines in MFARequired. No row holds one, so the results do not
  // depend on this number.
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* ama;
    const char* amca;
    int diff;
  } cases[] = {
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;S:", "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30", 0},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;S:", "VAM1:MFAType=totp;OTPDigits=8;OTPAlgorithm=SHA1;OTPPeriod=30", 1},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;S:", "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA256;OTPPeriod=30", 1},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;S:", "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=60", 1},
      {"VAM1:A0:Mu;qotp;6;SHA1;30;0;S:", "VAM1:MFAType=qotp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=60", 1},
      {"VAM1:A0:Mu;hotp;6;SHA1;0;S:", "VAM1:MFAType=hotp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=60", 0},
      {"VAM1:A0:Mu;hotp;6;SHA1;0;S:", "VAM1:MFAType=hotp;OTPDigits=7;OTPAlgorithm=SHA1", 1},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;S:", "VAM1:MFAType=hotp;OTPDigits=6;OTPAlgorithm=SHA1", 1},
      {"VAM1:A0:Mu;fido2;1:", "VAM1:MFAType=fido2;FIDO2UseRK=1", 0},
      {"VAM1:A0:Mu;fido2;0:", "VAM1:MFAType=fido2", 0},
      {"VAM1:A0:Mu;fido2;1:", "VAM1:MFAType=fido2", 1},
      {"VAM1:A0:M:", "VAM1:MFAType=fido2", 1},
      {"VAM1:A0:M:", "VAM1:MFARequired=3", 0},
      {"VAM1:A0:Mu;totp;6;SHA1;30;0;S:", "VAM1:MFARequired=3", 1},
      {"VAM1:A0:Mu;morotp;a;b;c:", "VAM1:", 1},
  };
  for (const auto& c : cases) {
    const AccountManagementConfigAttribute amca("VAM", c.amca, now);
    // A mistyped policy would be emptied and then compare like one without a type, so the test
    // stops here first. A fido2 policy without FIDO2UseRK has "0" filled in, which is why the
    // device with flag 0 fits it and the one with flag 1 does not.
    ASSERT_TRUE(amca.valid) << c.amca << ": " << amca.error;
    EXPECT_EQ(Ama("VAM", c.ama).diffFromAMCA(amca), c.diff) << c.ama << " vs " << c.amca;
  }
}

}  // namespace
}  // namespace asx
