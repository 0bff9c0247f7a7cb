#include "webapi/Fido2AuthChallenge.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "webapi/TalvexJsonSerializerContext.h"

namespace asx::webapi {
namespace {

struct ParseCase {
  const char* text;
  bool enrollment;
  int32_t timeout;
  const char* challenge;
  const char* credentialId;
  const char* relyingPartyId;
  const char* userId;
  std::optional<bool> residentKey;
};

TEST(Fido2AuthChallenge, ParsesRegistrationsAndVerifications) {
  const ParseCase cases[] = {
      {"60000;Y2hhbGxlbmdl;1;dXNlcg==;example.com", true, 60000, "Y2hhbGxlbmdl", "", "example.com", "dXNlcg==",
       std::nullopt},
      // Fields after the relying party of a registration are ignored.
      {"60000;ch;1;u;rp;1;other", true, 60000, "ch", "", "rp", "u", std::nullopt},
      {"30000;ch;0;Y3JlZA==;rp;1;dXNlcg==", false, 30000, "ch", "Y3JlZA==", "rp", "dXNlcg==", true},
      {"30000;ch;0;;rp;1;u", false, 30000, "ch", "", "rp", "u", true},  // resident key: no credential
      {"30000;ch;0;c;rp;0;u", false, 30000, "ch", "c", "rp", "u", false},
      {"30000;ch;0;c;rp;;u", false, 30000, "ch", "c", "rp", "u", false},
      {"30000;ch;0;c;rp;true;u;x", false, 30000, "ch", "c", "rp", "u", false},
      // Only the one-character "1" marks a registration.
      {"1;ch;True;c;rp;1;u", false, 1, "ch", "c", "rp", "u", true},
      {"1;ch;01;c;rp;1;u", false, 1, "ch", "c", "rp", "u", true},
      {"1;ch; 1;c;rp;1;u", false, 1, "ch", "c", "rp", "u", true},
      // The time-out may carry blanks around it and one sign.
      {" 42 ;;1;;", true, 42, "", "", "", "", std::nullopt},
      {"\t+7\r\n;c;1;u;r", true, 7, "c", "", "r", "u", std::nullopt},
      {"-1;c;1;u;r", true, -1, "c", "", "r", "u", std::nullopt},
      {"2147483647;c;1;u;r", true, 2147483647, "c", "", "r", "u", std::nullopt},
      {"-2147483648;c;1;u;r", true, -2147483647 - 1, "c", "", "r", "u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Fido2AuthChallenge f = Fido2AuthChallenge::Parse(std::string(c.text));
    EXPECT_EQ(f.IsEnrollment, c.enrollment);
    EXPECT_EQ(f.Timeout, c.timeout);
    EXPECT_EQ(f.Challenge, c.challenge);
    EXPECT_EQ(f.CredentialId, c.credentialId);
    EXPECT_EQ(f.RelyingPartyId, c.relyingPartyId);
    EXPECT_EQ(f.UserId, c.userId);
    EXPECT_EQ(f.UseResidentKey, c.residentKey);
    EXPECT_FALSE(f.Username.has_value());
  }
}

TEST(Fido2AuthChallenge, RefusesMalformedEventData) {
  for (const NullableText& blank : {NullableText(), NullableText(""), NullableText(" \t\r\n ")}) {
    try {
      Fido2AuthChallenge::Parse(blank);
      ADD_FAILURE() << "accepted blank data";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "Event data is null or empty.");
      EXPECT_EQ(e.parameter(), "eventData");
    }
  }
  enum Kind { kShort, kFormat, kRange };
  const std::pair<const char*, Kind> bad[] = {
      {"1;2;3;4", kShort},         {"x", kShort},          {";;;", kShort},
      {"5;ch;0;c;rp", kShort},     {"5;ch;0;c;rp;1", kShort},  // a verification needs seven fields
      {"abc;ch;1;u;rp", kFormat},  {";ch;1;u;rp", kFormat},    {"+;ch;1;u;rp", kFormat},
      {"+-1;ch;1;u;rp", kFormat},  {"1 2;ch;1;u;rp", kFormat}, {"0x10;ch;1;u;rp", kFormat},
      {"1.5;ch;1;u;rp", kFormat},  {"\xD9\xA1;ch;1;u;rp", kFormat},
      {"2147483648;ch;1;u;rp", kRange}, {"-2147483649;ch;1;u;rp", kRange},
      {"99999999999999999999999;ch;1;u;rp", kRange},
  };
  for (const auto& [text, kind] : bad) {
    SCOPED_TRACE(text);
    try {
      Fido2AuthChallenge::Parse(std::string(text));
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(kind, kRange) << e.what();
      if (kind == kShort) EXPECT_STREQ(e.what(), "Invalid event data format.");
      else EXPECT_STRNE(e.what(), "Invalid event data format.");
    } catch (const RangeError& e) {
      EXPECT_EQ(kind, kRange) << e.what();
    }
  }
}

TEST(Fido2AuthChallenge, TextForm) {
  EXPECT_EQ(Fido2AuthChallenge::Parse(std::string("60000;ch;1;u;rp")).ToString(),
            "Timeout: 60000, Challenge: ch, IsEnrollment: True, UserId: u, RelyingPartyId: rp, UseResidentKey: null, "
            "CredentialId: ");
  EXPECT_EQ(Fido2AuthChallenge::Parse(std::string("-5;ch;0;cred;rp;1;u")).ToString(),
            "Timeout: -5, Challenge: ch, IsEnrollment: False, UserId: u, RelyingPartyId: rp, UseResidentKey: True, "
            "CredentialId: cred");
  EXPECT_NE(Fido2AuthChallenge::Parse(std::string("1;ch;0;;rp;0;u")).ToString().find(
                "UseResidentKey: False, CredentialId: "),
            std::string::npos);
  EXPECT_EQ(Fido2AuthChallenge{}.ToString(),
            "Timeout: 0, Challenge: , IsEnrollment: False, UserId: , RelyingPartyId: , UseResidentKey: null, "
            "CredentialId: null");
}

TEST(Fido2AuthChallenge, TravelsInTheSignInAnswer) {
  EnrollSignInResponse r;
  r.result = std::string(RESULT::APX_AUTH_FIDO2_REQ);
  r.sessionID = "s";
  r.fido2AuthChallenge = Fido2AuthChallenge::Parse(std::string("60000;ch+/=;1;dQ==;rp"));
  const std::string http = TalvexJsonSerializerContext::write(r, json::Naming::Http);
  EXPECT_NE(http.find(R"("fido2AuthChallenge":{"isEnrollment":true,"timeout":60000,"challenge":"ch+/=",)"
                      R"("credentialId":"","relyingPartyId":"rp","userId":"dQ==","username":null,)"
                      R"("useResidentKey":null},"result":"APX_AUTH_FIDO2_REQ","errorMessage":""})"),
            std::string::npos)
      << http;
  const auto back = TalvexJsonSerializerContext::read<EnrollSignInResponse>(http, json::Naming::Http);
  ASSERT_TRUE(back.fido2AuthChallenge);
  EXPECT_EQ(back.fido2AuthChallenge->ToString(), r.fido2AuthChallenge->ToString());
  EXPECT_EQ(TalvexJsonSerializerContext::write(back, json::Naming::Http), http);

  Fido2AuthChallenge verify = Fido2AuthChallenge::Parse(std::string("1;c;0;id;rp;0;u"));
  EXPECT_EQ(TalvexJsonSerializerContext::write(verify, json::Naming::Declared),
            R"({"IsEnrollment":false,"Timeout":1,"Challenge":"c","CredentialId":"id","RelyingPartyId":"rp",)"
            R"("UserId":"u","Username":null,"UseResidentKey":false})");
}

}  // namespace
}  // namespace asx::webapi
