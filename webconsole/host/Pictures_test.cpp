/*
 * Holds the compiled-in table against the name list shared with the build step: equal counts, and
 * a picture found for each listed name, mean that neither side has an entry the other lacks. It
 * also checks that the bytes fit the content type and that lookups do not normalise names.
 */
#include "webconsole/host/Pictures.h"

#include <gtest/gtest.h>

#include <set>

#include "webconsole/host/PictureNames.h"

namespace asx {
namespace {

TEST(PicturesTest, EveryBuiltInNameHasAPictureOfItsKind) {
  const auto names = builtinPictureNames();
  // 4*4*4*3 = 192 group pictures, 5*4 = 20 device pictures, 17 single ones and 2 JPEGs make 231; a
  // changed list needs this number changed too.
  EXPECT_EQ(names.size(), 231u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 231u);
  EXPECT_EQ(Pictures::count(), 231u);
  for (const auto& n : names) {
    const auto p = Pictures::find(n);
    ASSERT_TRUE(p) << n;
    if (n.ends_with(".png")) {
      EXPECT_STREQ(p->contentType, "image/png");
      EXPECT_EQ(p->bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << n;
    } else {
      EXPECT_STREQ(p->contentType, "image/jpeg");
      EXPECT_EQ(p->bytes.substr(0, 3), std::string_view("\xff\xd8\xff", 3)) << n;
    }
  }
  EXPECT_TRUE(Pictures::find("FIDO2_OPTION_FORCE_UNLOCK.png"));
  EXPECT_TRUE(Pictures::find("QOTP_QUESTION_RED.png"));
  // Every picture the user list names: a user in several configuration groups, a MOROTP device.
  for (const char* n : {"CONFIG_ALARM.png", "MOROTP_OK.png", "MOROTP_ENROLL_OK.png", "MOROTP_ENROLL_NOK.png"})
    EXPECT_TRUE(Pictures::find(n)) << n;
}

TEST(PicturesTest, NamesAreExactAndCaseSensitive) {
  for (const char* n : {"totp_ok.png", "TOTP_OK.PNG", "TOTP_OK", "", "../TOTP_OK.png", "TOTP_OK.png ", "nope.png"})
    EXPECT_FALSE(Pictures::find(n)) << n;
}

// Compares the bytes themselves, as string_view equality does, not their addresses.
TEST(PicturesTest, PicturesDifferByTheirWords) {
  EXPECT_NE(Pictures::find("TOTP.png")->bytes, Pictures::find("HOTP.png")->bytes);
  EXPECT_NE(Pictures::find("mfa-mgmt-100x100.jpg")->bytes, Pictures::find("mfa-mgmt-150x150.jpg")->bytes);
}

}  // namespace
}  // namespace asx
