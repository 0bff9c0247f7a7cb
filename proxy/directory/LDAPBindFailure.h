#pragma once
// Verdicts of a refused user bind, and the modifications that change a
// user's password, by the kind of directory server.
#include <string>
#include <vector>

#include "proxy/request/CLDAPReturn.h"
#include "common/ldap/LDAPConnection.h"

namespace asx {

struct APXConfigLDAP;

class LDAPBindFailure {
 public:
  // The server answers password-policy requests (enableIETFPwdPolicy 1 on a
  // serverType 3 or 9): its user binds carry the control.
  static bool usesPolicyControl(const APXConfigLDAP& server);

  // The verdict of a bind that failed with an LDAP error (not an operation
  // failure): WRONG_PWD for 49, ERROR otherwise, with the number as LDAP
  // result and the error text as message; for 49 the diagnostic message of
  // a serverType 4 or 10 names the reason. askPolicy is set when the
  // password-policy answer decides instead (49 on a policy server without
  // such a diagnostic).
  static CLDAPReturn ldapError(const APXConfigLDAP& server, const LDAPError& e, bool& askPolicy);
  // The verdict of a bind that failed as an operation: NO_SUCH_OBJECT for
  // 32, ERROR with the failure's text otherwise.
  static CLDAPReturn operationFailure(const LDAPError& e);

  // The modifications of a password change: on serverType 10 "unicodePwd"
  // (delete the old, add the new, each as the quoted UTF-16LE value Active
  // Directory requires); with dontSendOldPasswordOnChange a replace of the
  // password attribute; else delete the old and add the new value.
  // Throws Error for a password that is not UTF-8 (serverType 10 only).
  static std::vector<LDAPConnection::Modification> passwordChange(const APXConfigLDAP& server,
                                                                  const std::string& oldPassword,
                                                                  const std::string& newPassword);
  // '"' + password + '"' in UTF-16LE.
  static std::string unicodePwdValue(const std::string& password);
};

}  // namespace asx
