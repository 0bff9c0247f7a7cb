/*
 * Checks key equality through pairs of spellings and the refusal of names that leave no key. Each
 * pair goes through the whole chain of normalising, trimming and folding, so a row fails if one of
 * the steps it needs is dropped.
 */
#include "proxy/mfa/otp/OtpUserKey.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

TEST(OtpUserKey, SpellingsOfOneUserShareAKey) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  // Full-width letters become plain ones by NFKC, and ß folds to ss, which matches STRASSE.
  // Folding keeps diacritics, so jürgen and jurgen stay two users.
  const Case cases[] = {
      {"cn=alice,ou=people,dc=example,dc=org", "CN=Alice,OU=People,DC=example,DC=org", true},
      {"alice", "  alice\t", true},
      {"uid=\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x92\xEF\xBD\x99,dc=org", "uid=henry,dc=org", true},  // full-width
      // The account store and the directory match names ignoring case under the Unicode rules.
      {"J\xC3\x9CRGEN", "j\xC3\xBCrgen", true},  // JÜRGEN, jürgen
      {"cn=\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91,dc=org", "cn=\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1,dc=org",
       true},  // ΣΟΦΙΑ, σοφια
      {"STRASSE", "stra\xC3\x9F" "e", true},  // straße
      {"j\xC3\xBCrgen", "jurgen", false},
      {"alice", "alice2", false},
      {"cn=alice,dc=org", "cn=bob,dc=org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OtpUserKey(c.a) == OtpUserKey(c.b), c.same) << c.a << " / " << c.b;
}

TEST(OtpUserKey, NoKeyForAnUnknownUser) {
  // Trimming leaves nothing of these texts, so the constructor throws.
  for (const char* text : {"", " ", "\t\r\n"}) EXPECT_THROW(OtpUserKey{text}, ArgumentError) << "'" << text << "'";
}

}  // namespace
}  // namespace asx
