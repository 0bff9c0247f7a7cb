// validateOTP: the type gate, the code flow and the FIDO2 flow with a fake
// client and a fake FIDO2 verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "proxy/APXConfig.h"
#include "proxy/AccountMgmt.h"
#include "proxy/ClientEvents.h"
#include "proxy/Fido2Verifier.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using Otp = AccountManagementAttribute::OTP;

// The default profile with the given logon-policy keys.
struct Profile {
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  APXConfigMap cfgs;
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
  const APXConfig& get() const { return *cfgs.at(APXConfig::kDefaultProfile); }
};

// Answers FIDO2 events with a fixed text and keeps what it was sent.
struct FakeClient : ClientEvents {
  std::string answer;
  std::vector<std::string> sent;
  void sendEventQOTP(int32_t t, bool e) override { sent.push_back(qotpData(t, e)); }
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
  mutable std::string challengeSeen;
  Registration verifyRegistration(const std::string& answer, const std::string& rpId,
                                  const std::vector<uint8_t>& challenge) const override {
    if (answer != "good-registration" || rpId != "example.com") throw Error("Invalid credential string format");
    challengeSeen = ConfigHelper::toBase64(challenge);
    return {{1, 2, 3}, {'K', 'E', 'Y'}, "credential-text"};
  }
  void verifyAssertion(const std::string& answer, const std::vector<uint8_t>& publicKey,
                       const std::vector<uint8_t>& challenge, const std::string& rpId) const override {
    challengeSeen = ConfigHelper::toBase64(challenge);
    if (answer != "good-assertion" || publicKey != std::vector<uint8_t>{'K', 'E', 'Y'} || rpId != "example.com")
      throw Error("Invalid assert string format");
  }
};

Otp device(const std::string& text) { return Otp::fromData(text); }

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

TEST(ValidateOTP, CodeFlowStampsTheStatus) {
  Profile p("enableMFA=0x7\n");
  LogDispatcher log;
  // RFC 4226 key: counter 0 gives 755224, counter 1 287082.
  Otp d = device("M;hotp;6;SHA1;0;GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  std::string message = "old";
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw755224", 20, p.get(), nullptr, message, true, true), 6);
  EXPECT_EQ(message, "");
  EXPECT_EQ(d.statusCode, "E");
  EXPECT_EQ(d.hotpCounter, "1");
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "pw287082", 20, p.get(), nullptr, message, false, false), 6);
  EXPECT_EQ(d.statusCode, "L");
  const std::string stamped = d.statusTime;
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
    ASSERT_EQ(client.sent.size(), 1u) << c.name;
    const std::string& data = client.sent[0];
    EXPECT_TRUE(data.starts_with("30000;")) << data;
    if (c.enrol) {
      // Ends with the relying party: no suffix; a new user handle of 17 bytes starting with "C".
      EXPECT_TRUE(data.ends_with(";True;" + d.fido2UserId + ";example.com")) << data;
      EXPECT_EQ(ConfigHelper::fromBase64(d.fido2UserId).size(), 17u);
      EXPECT_EQ(ConfigHelper::fromBase64(d.fido2UserId)[0], 0x43);
      const auto secret = ConfigHelper::fromBase64(d.fido2UserSecret);
      ASSERT_EQ(secret.size(), 32u);
      EXPECT_EQ(secret[0], 'C');
      EXPECT_EQ(secret[1], 'P');
    } else {
      EXPECT_TRUE(data.ends_with(";False;CID;example.com;0;UID")) << data;
    }
    if (c.result == 0) {
      EXPECT_EQ(d.statusCode, c.enrol ? "E" : "L") << c.name;
      EXPECT_EQ(data.substr(6, data.find(';', 6) - 6), verifier.challengeSeen) << "the challenge sent is the one checked";
      EXPECT_EQ(ConfigHelper::fromBase64(verifier.challengeSeen).size(), 32u);
      if (c.enrol) {
        EXPECT_EQ(d.fido2PubKey, "S0VZ");
        EXPECT_EQ(d.fido2CredentialId, ConfigHelper::toBase64({1, 2, 3}));
        EXPECT_EQ(d.fido2CredentialText, "credential-text");
      }
    } else {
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
  Otp rk = device("Mu;fido2;UID;CID;S0VZ;1;TXT;USEC");
  std::string message;
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", rk, "bob", "ws", "", 20, p.get(), &client, message, false, true, services), 0);
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_TRUE(client.sent[0].ends_with(";False;;example.com;1;UID")) << client.sent[0];
  // No client connection.
  Otp d = device("Mu;fido2;UID;CID;S0VZ;0;TXT;USEC");
  EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), nullptr, message, false, true, services), -1);
  EXPECT_EQ(message, "FIDO2 validation failed: apxWorker == NULL");
  // No verifier in this build: refused before the user is bothered.
  if (!Fido2Verifier::standard()) {
    FakeClient other;
    other.answer = "good-assertion";
    EXPECT_EQ(AccountMgmt::validateOTP(log, "s", d, "bob", "ws", "", 20, p.get(), &other, message, false, true), -1);
    EXPECT_EQ(message, "FIDO2 validation failed: this service has no FIDO2 verification");
    EXPECT_TRUE(other.sent.empty());
  }
}

TEST(ValidateOTP, SessionPasswordsAreNotOffered) {
  LogDispatcher log;
  EXPECT_THROW(AccountMgmt::createAuthSessionPassword(log, true, "pw"), Error);
  EXPECT_THROW(AccountMgmt::createSessionPassword(log, true, "pw"), Error);
}

TEST(ClientEvents, DataTexts) {
  EXPECT_EQ(ClientEvents::qotpData(30000, true), "30000;1");
  EXPECT_EQ(ClientEvents::qotpData(30000, false), "30000;0");
  EXPECT_EQ(ClientEvents::fido2Data(30000, "Q0g=", true, "VUlE", "rp.example", ""), "30000;Q0g=;True;VUlE;rp.example");
  EXPECT_EQ(ClientEvents::fido2Data(30000, "Q0g=", false, "", "rp", ";1;VUlE"), "30000;Q0g=;False;;rp;1;VUlE");
}

}  // namespace
}  // namespace asx
