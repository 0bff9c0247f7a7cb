#pragma once
// The MFA wizard's permission test: proves that the console's directory
// account may write and read the two attributes that are to hold
// account-management data, on one user and one group the administrator
// names. Each test writes a test value, reads it back and puts the earlier
// values back (or removes the attribute again), on a connection of its own
// made from the console's directory settings. Knows nothing of HTTP.
//
// Attribute names must be plain descriptors (RFC 4512) and may not be one
// that holds passwords, object classes or group members; names are put into
// filters escaped (RFC 4515).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ldap/LDAPConnection.h"
#include "common/log/Log.h"
#include "webapi/WizardMessages.h"
#include "webconsole/directory/DirectorySettings.h"
#include "webconsole/routes/ConsoleSessionCheck.h"

namespace asx::webconsole {

class PermissionTest {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;
  static constexpr const char* kSomeFailed =
      "One or more permission tests failed. Please check the error messages below.";

  struct Context {
    const LogDispatcher* log = nullptr;
    SessionCheckFn checkSession;
    DirectorySettings directory;
    // Authorities that the server's certificate must chain to; empty: the system's.
    std::string tlsCaFile;
    // The test value: "MFA_TEST_" and the local time "yyyyMMddHHmmss".
    std::function<std::string()> testValue = defaultTestValue;
  };

  explicit PermissionTest(Context context) : c_(std::move(context)) {}

  // MFAWizardPermissionTestResponse ("SUCCESS" whatever the two verdicts),
  // or an error answer when the test could not start.
  Answer run(const webapi::MFAWizardPermissionTestRequest& request) const;

  // A descriptor (a letter, then letters, digits and "-", at most 128) that
  // is none of the refused attributes.
  static bool testableAttribute(const webapi::NullableText& name);
  static std::string defaultTestValue();

  static PermissionTest& console();

 private:
  struct Kind;
  struct Verdict {
    bool passed = false;
    std::string message;
  };
  struct Trial;
  static std::string shown(const Kind& kind, const std::string& value);
  Verdict testObject(LDAPConnection& connection, const Kind& kind, const std::string& name,
                     const std::string& attribute, const std::string& filter) const;
  // The steps of testObject; t holds what has been done to the object.
  std::vector<LDAPEntry> searchObject(LDAPConnection& connection, const Kind& kind, const std::string& attribute,
                                      const std::string& filter) const;
  // Keeps found's DN and the attribute's values before the test in t.
  void keepOriginal(const LDAPEntry& found, const Kind& kind, const std::string& attribute, Trial& t) const;
  // Writes value and reads it back: true when the read gives it.
  bool writeAndReadBack(LDAPConnection& connection, const Kind& kind, const std::string& attribute,
                        const std::string& value, Trial& t) const;
  // Puts the values kept in t back, or removes the attribute when it had none.
  void restore(LDAPConnection& connection, const Kind& kind, const std::string& attribute, Trial& t) const;
  static Verdict completedVerdict(const Kind& kind, const std::string& name, const std::string& attribute,
                                  bool confirmed, const Trial& t);
  // Restores what a failed test had written, unless that was tried, and gives its verdict.
  Verdict failedVerdict(LDAPConnection& connection, const Kind& kind, const std::string& name,
                        const std::string& attribute, const std::exception& e, Trial& t) const;
  // Opens the connection of the tests and binds it as the console's
  // directory account; throws when either fails.
  void openConnection(std::unique_ptr<LDAPConnection>& connection) const;

  Context c_;
};

}  // namespace asx::webconsole
