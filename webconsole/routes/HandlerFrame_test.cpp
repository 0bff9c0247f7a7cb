/*
 * Pins the text of the request and result dumps, the choice of masked members and the hosts
 * accepted for a base address. The records are the API's real request and answer types, so a
 * renamed member that no longer meets the masking rules can show up here. Most checks compare
 * joined lines, which makes member order and empty values part of what is tested.
 */
#include "webconsole/routes/HandlerFrame.h"

#include <gtest/gtest.h>

#include "webapi/TalvexJsonSerializerContext.h"

namespace asx {
namespace {

using namespace webapi;

// Ends each line with a newline, so that a search for "writeType=2\n" cannot be satisfied by a
// longer value such as 25.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(HandlerFrameTest, RequestDumpMasksEveryCredential) {
  SignInRequest signIn;
  signIn.user = "alice";
  signIn.password = "Passw0rd!";
  signIn.authType = std::nullopt;
  // An unset authType still gets its line, with nothing after the equals sign.
  EXPECT_EQ(joined(HandlerFrame::memberLines(signIn)), "user=alice\npassword=???\nauthType=\n");

  EnrollOTPRequest otp;
  otp.sessionID = "0f0e5d7c-9b1a-4c55-8f63-1d2e3f405162";
  otp.otp = "123456";
  const std::string lines = joined(HandlerFrame::memberLines(otp));
  // The first block of the session ID is enough to show a leak, even if only part of the value
  // were printed.
  EXPECT_EQ(lines.find("0f0e5d7c"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("123456"), std::string::npos) << lines;
  EXPECT_NE(lines.find("sessionID=???"), std::string::npos);
}

TEST(HandlerFrameTest, NestedRecordsAndListsAreNamedNotExpanded) {
  // A wizard request carries the system user's password in its base record.
  AuthWizardVerifySystemUserRequest req;
  req.sessionID = "s-1";
  req.systemUserDn = "cn=admin";
  req.systemUserPassword = "Secr3t!";
  const std::string lines = joined(HandlerFrame::memberLines(req));
  EXPECT_EQ(lines.find("Secr3t"), std::string::npos) << lines;
  EXPECT_NE(lines.find("systemUserPassword=???\n"), std::string::npos) << lines;
  // The value may itself contain an equals sign; only the first one separates name and value.
  EXPECT_NE(lines.find("systemUserDn=cn=admin\n"), std::string::npos) << lines;
  ApplyConfigRequest apply;
  apply.co = ConfigObject{};
  apply.writeType = 2;
  const std::string a = joined(HandlerFrame::memberLines(apply));
  // A nested record is shown by its type name, so a secret inside the configuration has no way
  // into this line.
  EXPECT_NE(a.find("co=ConfigObject\n"), std::string::npos) << a;
  EXPECT_NE(a.find("writeType=2\n"), std::string::npos) << a;
}

TEST(HandlerFrameTest, ResultDumpUsesTheAnswersOwnTypeAndMasksItsSecrets) {
  MgmtSignInResponse r;
  r.sessionID = "secret-session";
  r.updateCheckOnlogin = 1;
  // Passing the answer as its base class shows that the lines follow the type of the object, not
  // that of the reference.
  const GenericResponse& base = r;
  EXPECT_EQ(joined(HandlerFrame::answerLines(base)), "sessionID=???\nupdateCheckOnlogin=1\n");
  EnrollOTPPrepareResponse qr;
  qr.qrCode = "iVBORw0KGgo";
  EXPECT_EQ(joined(HandlerFrame::answerLines(qr)).find("iVBOR"), std::string::npos);
  // A bare success has only result and errorMessage, which answerLines leaves out because
  // dumpResult prints them in its first line.
  EXPECT_EQ(joined(HandlerFrame::answerLines(GenericResponse::success())), "");
}

TEST(HandlerFrameTest, ValuesAreWrittenInTheirTextForms) {
  GetSignInOptionsResponse o;
  o.authTypes = std::vector<std::optional<std::string>>{std::string("a")};
  // The optional around the list and the one around its elements both vanish from the label.
  EXPECT_EQ(joined(HandlerFrame::answerLines(o)), "authTypes=List<String>\n");
  GetServiceStatusRequest s;
  s.includeQOTPWebServiceStatus = true;
  s.clientBuildNumber = 42;
  // The unset sessionID is masked too: the name decides before the value is looked at, so the log
  // does not tell whether one was sent.
  EXPECT_EQ(joined(HandlerFrame::memberLines(s)),
            "sessionID=???\nincludeQOTPWebServiceStatus=True\nclientBuildDate=\nclientBuildNumber=42\n");
}

TEST(HandlerFrameTest, SecretMemberNames) {
  for (const char* n : {"password", "systemUserPassword", "otp", "sessionID", "qrCode", "MFAWebServiceKey",
                        "newObjectData", "defaultPassword", "fido2Assert", "Signature", "clientDataJSON"})
    EXPECT_TRUE(HandlerFrame::isSecretMember(n)) << n;
  // Near misses belong here: "qotpTimeout" contains "otp" but does not end with it, so it stays
  // readable.
  for (const char* n : {"user", "authType", "qotpTimeout", "enableMFA", "writeType", "groupDN", "status"})
    EXPECT_FALSE(HandlerFrame::isSecretMember(n)) << n;
}

TEST(HandlerFrameTest, BaseUrlComesOnlyFromAPlainHost) {
  auto base = [](const std::string& host) {
    httplib::Request req;
    // An empty host sets no header at all, so the "" case below stands for a request without a
    // Host header.
    if (!host.empty()) req.set_header("Host", host);
    return HandlerFrame::baseUrlOf(req);
  };
  EXPECT_EQ(base("console.example:5002"), "http://console.example:5002");
  EXPECT_EQ(base("10.0.0.1"), "http://10.0.0.1");
  EXPECT_EQ(base("[::1]:5002"), "http://[::1]:5002");
  for (const char* bad : {"", "evil.example/x", "a b", "x\"><script>", "host:port", "user@host"})
    EXPECT_FALSE(base(bad)) << bad;
}

}  // namespace
}  // namespace asx
