#include "webapi/WebAuthnRecords.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "webapi/TalvexJsonSerializerContext.h"

namespace asx::webapi {
namespace {

using json::Naming;
using Ctx = TalvexJsonSerializerContext;

AuthenticatorAssertionResponse assertion(NullableText userHandle = std::string("dQ")) {
  return AuthenticatorAssertionResponse(std::string("eyJ0eXBlIjoid2ViYXV0aG4uZ2V0In0"), std::string("SZYN5YgO"),
                                        std::string("MEUCIQ"), std::move(userHandle));
}

PublicKeyCredentialData credential() {
  return PublicKeyCredentialData(std::string("Y3JlZA"), std::string("Y3JlZA"), std::string("public-key"),
                                 AuthenticatorAttestationResponse(std::string("cd"), std::string("ao")), assertion());
}

TEST(WebAuthnRecords, ValueEqualityAndHash) {
  EXPECT_EQ(assertion(), assertion());
  EXPECT_EQ(std::hash<AuthenticatorAssertionResponse>{}(assertion()),
            std::hash<AuthenticatorAssertionResponse>{}(assertion()));
  // Null and the empty text are different values.
  EXPECT_NE(assertion(std::nullopt), assertion(std::string()));
  EXPECT_EQ(assertion(std::nullopt), assertion(std::nullopt));
  EXPECT_EQ(AuthenticatorAssertionResponse(std::string("a"), std::string("b"), std::string("c")).UserHandle,
            std::nullopt);
  EXPECT_NE(AuthenticatorAssertionResponse(std::string("a")), AuthenticatorAssertionResponse(std::string("A")));

  EXPECT_EQ(credential(), credential());
  EXPECT_EQ(std::hash<PublicKeyCredentialData>{}(credential()), std::hash<PublicKeyCredentialData>{}(credential()));
  PublicKeyCredentialData copy = credential();
  copy.AssertionResponse->Signature = "other";
  EXPECT_NE(copy, credential());
  EXPECT_EQ(credential().AssertionResponse->Signature, "MEUCIQ");
  EXPECT_NE(std::optional<PublicKeyCredentialData>(credential()), std::nullopt);

  // Distinct values spread over distinct hashes.
  std::unordered_set<size_t> hashes;
  for (const auto& r : {AuthenticatorAttestationResponse(), AuthenticatorAttestationResponse(std::string("a")),
                        AuthenticatorAttestationResponse(std::string()),
                        AuthenticatorAttestationResponse(std::nullopt, std::string("a")),
                        AuthenticatorAttestationResponse(std::string("a"), std::string("a"))})
    hashes.insert(std::hash<AuthenticatorAttestationResponse>{}(r));
  EXPECT_EQ(hashes.size(), 5u);
}

TEST(WebAuthnRecords, TextForm) {
  EXPECT_EQ(AuthenticatorAttestationResponse(std::string("c"), std::nullopt).toString(),
            "AuthenticatorAttestationResponse { ClientDataJSON = c, AttestationObject =  }");
  EXPECT_EQ(assertion(std::nullopt).toString(),
            "AuthenticatorAssertionResponse { ClientDataJSON = eyJ0eXBlIjoid2ViYXV0aG4uZ2V0In0, AuthenticatorData = "
            "SZYN5YgO, Signature = MEUCIQ, UserHandle =  }");
  EXPECT_EQ(PublicKeyCredentialData(std::string("i"), std::nullopt, std::string("public-key"), std::nullopt,
                                    AuthenticatorAssertionResponse(std::string("a"), std::string("b"), std::string("c"),
                                                                   std::string("d")))
                .toString(),
            "PublicKeyCredentialData { Id = i, RawId = , Type = public-key, Response = , AssertionResponse = "
            "AuthenticatorAssertionResponse { ClientDataJSON = a, AuthenticatorData = b, Signature = c, UserHandle = d "
            "} }");
  EXPECT_EQ(PublicKeyCredentialData().toString(),
            "PublicKeyCredentialData { Id = , RawId = , Type = , Response = , AssertionResponse =  }");
}

TEST(WebAuthnRecords, RoundTripInBothModes) {
  for (Naming mode : {Naming::Http, Naming::Declared}) {
    const std::string text = Ctx::write(credential(), mode);
    EXPECT_EQ(Ctx::read<PublicKeyCredentialData>(text, mode), credential()) << text;
  }
  EXPECT_EQ(Ctx::write(credential(), Naming::Http),
            R"({"id":"Y3JlZA","rawId":"Y3JlZA","type":"public-key","response":{"clientDataJSON":"cd",)"
            R"("attestationObject":"ao"},"assertionResponse":{"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uZ2V0In0",)"
            R"("authenticatorData":"SZYN5YgO","signature":"MEUCIQ","userHandle":"dQ"}})");
}

TEST(WebAuthnRecords, ReadLikeTheirConstructorWithAbsentMembersNull) {
  const auto phase2 = [](const std::string& body, Naming mode) {
    return Ctx::read<EnrollSignInRequestFIDO2Phase2>(body, mode).fido2Assert;
  };
  auto onlyAssertion = phase2(
      R"({"sessionID":"s","fido2Assert":{"assertionResponse":{"clientDataJSON":"a","authenticatorData":"b",)"
      R"("signature":"c"}}})",
      Naming::Http);
  ASSERT_TRUE(onlyAssertion);
  EXPECT_EQ(*onlyAssertion,
            PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    AuthenticatorAssertionResponse(std::string("a"), std::string("b"), std::string("c"))));

  auto noAssertion = phase2(R"({"fido2Assert":{"id":"x","type":"public-key"}})", Naming::Http);
  ASSERT_TRUE(noAssertion);
  EXPECT_FALSE(noAssertion->AssertionResponse);
  EXPECT_EQ(noAssertion->Id, "x");

  auto emptyHandle = phase2(R"({"fido2Assert":{"AssertionResponse":{"userHandle":""}}})", Naming::Http);
  ASSERT_TRUE(emptyHandle && emptyHandle->AssertionResponse);
  EXPECT_EQ(emptyHandle->AssertionResponse->UserHandle, "");

  // HTTP mode matches either spelling; declared-name mode only the declared one.
  const std::string mixed = R"({"fido2Assert":{"AssertionResponse":{"ClientDataJSON":"x","clientdatajson":"y",)"
                            R"("SIGNATURE":"s"}}})";
  auto http = phase2(mixed, Naming::Http);
  ASSERT_TRUE(http && http->AssertionResponse);
  EXPECT_EQ(http->AssertionResponse->ClientDataJSON, "y");
  EXPECT_EQ(http->AssertionResponse->Signature, "s");
  auto declared = phase2(mixed, Naming::Declared);
  ASSERT_TRUE(declared && declared->AssertionResponse);
  EXPECT_EQ(declared->AssertionResponse->ClientDataJSON, "x");
  EXPECT_FALSE(declared->AssertionResponse->Signature);
  EXPECT_FALSE(phase2(R"({"fido2Assert":{"assertionResponse":{"ClientDataJSON":"x"}}})", Naming::Declared)
                   ->AssertionResponse);

  EXPECT_FALSE(phase2(R"({"fido2Assert":null})", Naming::Http));
  EXPECT_THROW(phase2(R"({"fido2Assert":{"id":5}})", Naming::Http), FormatError);
  EXPECT_THROW(phase2(R"({"fido2Assert":{"assertionResponse":[]}})", Naming::Http), FormatError);
}

}  // namespace
}  // namespace asx::webapi
