/*
 * Checks the enrolment texts as exact strings, since parameter order, separators and encoding all
 * matter to whoever reads them. fields supplies one complete set of values that the URI tests vary
 * by type and user. One test goes the whole way: it builds a URI, renders it with QrCodeBitmap,
 * writes the picture to a temporary directory and reads it back with the external program zbarimg,
 * which must be installed.
 */
#include "webconsole/enroll/OtpEnrollment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/support/TestSupport.h"
#include "webconsole/enroll/QrCodeBitmap.h"

namespace asx::webconsole {
namespace {

TEST(OtpSecret, SixteenRandomBytesInBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string s = newOtpSecret();
    // 16 bytes are 128 bits; at 5 bits a character that takes 26 characters, the last one carrying
    // only 3 bits of data.
    ASSERT_EQ(s.size(), 26u) << s;
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    seen.insert(s);
  }
  // Two equal values among 50 draws of 128 bits are practically impossible, so a smaller set means
  // that the generator repeats itself.
  EXPECT_EQ(seen.size(), 50u) << "every prepare makes a new secret";
}

TEST(OtpAuthUri, PercentEncoding) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  // The blank becomes "%20" and not "+", and "%" itself is encoded too, so text that already looks
  // encoded is not taken for an escape.
  EXPECT_EQ(percentEncode("a b&c?d#e/f=g+h%i@j:k"), "a%20b%26c%3Fd%23e%2Ff%3Dg%2Bh%25i%40j%3Ak");
  EXPECT_EQ(percentEncode("\xC3\xA9"), "%C3%A9") << "UTF-8 bytes one by one";
  EXPECT_EQ(percentEncode(""), "");
}

// The blank in the issuer and the "://" in the WS value are there to show encoding outside the
// user name. Period, domain and sync values are set for the other types as well, which must leave
// them out.
OtpAuthFields fields(const std::string& type, const std::string& user) {
  OtpAuthFields f;
  f.type = type;
  f.user = user;
  f.secret = "JBOTL6MXPAES5OKMTVIIR4YTWW";
  f.issuer = "ACME Corp";
  f.algorithm = "SHA1";
  f.digits = "6";
  f.period = "30";
  f.qotpDomainName = "corp.example";
  f.qotpDomainUUID = "0f5e7a4c-1111-4222-8333-444455556666";
  f.syncUUID = "9d7c3b2a-aaaa-4bbb-8ccc-ddddeeeeffff";
  f.qotpData = "&PK=ABCDEF&S=GHIJ&WS=https://auth.example/api";
  return f;
}

TEST(OtpAuthUri, ByTypeWithTheLabelAndEveryValueEncoded) {
  // Serves the totp rows only: that type puts the secret first, while hotp and qotp start with the
  // issuer.
  const std::string k = "?secret=JBOTL6MXPAES5OKMTVIIR4YTWW";
  struct Case {
    std::string type, user, uri;
  } cases[] = {
      {"totp", "alice", "otpauth://totp/alice" + k + "&issuer=ACME%20Corp&algorithm=SHA1&digits=6&period=30"},
      {"hotp", "alice",
       "otpauth://hotp/alice?issuer=ACME%20Corp&secret=JBOTL6MXPAES5OKMTVIIR4YTWW&digits=6&algorithm=SHA1&counter=0"},
      {"qotp", "alice",
       "otpauth://qotp/alice@corp.example:0f5e7a4c-1111-4222-8333-444455556666?issuer=ACME%20Corp"
       "&secret=JBOTL6MXPAES5OKMTVIIR4YTWW&digits=6&algorithm=SHA1&period=30"
       "&syncUUID=9d7c3b2a-aaaa-4bbb-8ccc-ddddeeeeffff&PK=ABCDEF&S=GHIJ&WS=https%3A%2F%2Fauth.example%2Fapi"},
      // User names that would add or change parameters, or end the query, if inserted as they are.
      {"totp", "bob&secret=AAAA", "otpauth://totp/bob%26secret%3DAAAA" + k + "&issuer=ACME%20Corp&algorithm=SHA1&digits=6&period=30"},
      {"totp", "john doe", "otpauth://totp/john%20doe" + k + "&issuer=ACME%20Corp&algorithm=SHA1&digits=6&period=30"},
      {"totp", "x?issuer=Evil#", "otpauth://totp/x%3Fissuer%3DEvil%23" + k + "&issuer=ACME%20Corp&algorithm=SHA1&digits=6&period=30"},
      {"hotp", "a/b c", "otpauth://hotp/a%2Fb%20c?issuer=ACME%20Corp&secret=JBOTL6MXPAES5OKMTVIIR4YTWW&digits=6&algorithm=SHA1&counter=0"},
      {"qotp", "u@x:y", "otpauth://qotp/u%40x%3Ay@corp.example:0f5e7a4c-1111-4222-8333-444455556666?issuer=ACME%20Corp"
                        "&secret=JBOTL6MXPAES5OKMTVIIR4YTWW&digits=6&algorithm=SHA1&period=30"
                        "&syncUUID=9d7c3b2a-aaaa-4bbb-8ccc-ddddeeeeffff&PK=ABCDEF&S=GHIJ&WS=https%3A%2F%2Fauth.example%2Fapi"},
  };
  // The comparison is with the full URI, so a changed parameter order fails here even if the
  // values are right.
  for (const Case& c : cases) EXPECT_EQ(otpAuthUri(fields(c.type, c.user)), c.uri) << c.type << " " << c.user;
}

// What zbarimg reads from the picture written to a file.
std::string decode(const std::vector<uint8_t>& bmp, const test::TempDir& dir) {
  const std::string path = dir.file("qr.bmp");
  // The stream is a temporary: it is closed and flushed at the end of this statement, before
  // zbarimg opens the file. Binary mode keeps bytes equal to a newline from being translated.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
  // With --raw the output is the decoded text without a symbology prefix, so it can be compared
  // directly.
  test::RunResult r = test::run({"/bin/sh", "-c", "zbarimg --quiet --raw '" + path + "' 2>/dev/null"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // zbarimg ends its output with a newline that is not part of the code. Just one is removed, so
  // other differences stay visible.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(OtpAuthUri, QrCodeDecodesToExactlyTheUri) {
  test::TempDir dir;
  for (const char* type : {"totp", "hotp", "qotp"}) {
    // The second and third names contain characters that must survive as escapes through the
    // picture and back.
    for (const char* user : {"alice", "bob & co", "j d?x=#/"}) {
      OtpAuthFields f = fields(type, user);
      f.secret = newOtpSecret();
      // The dereference relies on these three types giving a URI. uri is compared in its encoded
      // form, as a scanner would hand it over.
      const std::string uri = *otpAuthUri(f);
      EXPECT_EQ(decode(QrCodeBitmap::render(uri), dir), uri) << type << " " << user;
    }
  }
}

TEST(OtpAuthUri, MissingValuesAndOtherTypes) {
  OtpAuthFields f;
  f.type = "totp";
  // Missing values keep their parameter names, and no user leaves the label empty.
  EXPECT_EQ(otpAuthUri(f), "otpauth://totp/?secret=&issuer=&algorithm=&digits=&period=");
  f.type = "qotp";
  // The label's separators stay without their values, and a missing qotpData adds nothing after
  // syncUUID.
  EXPECT_EQ(otpAuthUri(f), "otpauth://qotp/@:?issuer=&secret=&digits=&algorithm=&period=&syncUUID=");
  // The type is compared exactly: upper case or a trailing blank is enough for none. "fido2" has
  // an enrolment record but no URI.
  for (const char* other : {"TOTP", "fido2", "", "hotp "}) {
    f.type = other;
    EXPECT_EQ(otpAuthUri(f), std::nullopt) << other;
  }
  f.type.reset();
  EXPECT_EQ(otpAuthUri(f), std::nullopt);
}

TEST(OtpEnrollmentData, RecordByType) {
  const OptText none;
  struct Case {
    OptText type, code;
    std::string data;
  } cases[] = {
      {"totp", "123456", "alice;totp;6;SHA1;30;0;SECRET$123456"},
      {"qotp", "", "alice;qotp;6;SHA1;30;0;SECRET$"},
      {"hotp", "654321", "alice;hotp;6;SHA1;0;SECRET$654321"},
      {"fido2", none, "alice;fido2;$"},
      {"morotp", "1", "$1"},
      {none, none, "$"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(getOTPEnrollmentData(c.type, "alice", "6", "SHA1", "30", "SECRET", c.code, std::string()), c.data)
        << c.data;
  // Digits, algorithm and period are missing, yet their separators remain: four semicolons stand
  // between "totp" and the fixed "0", so a reader that counts fields still finds the right one.
  EXPECT_EQ(getOTPEnrollmentData("totp", "alice", none, none, none, none, "1", none), "alice;totp;;;;0;$1");
}

}  // namespace
}  // namespace asx::webconsole
