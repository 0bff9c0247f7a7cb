/*
 * Turns a directory server's refusal into a verdict and builds the modifications for a password
 * change, both steered by the server's serverType. The functions keep no state between calls. For
 * error 49 the diagnostic text is tried first, then the policy setting, and a plain wrong password
 * is the fallback.
 */
#include "proxy/directory/LDAPBindFailure.h"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "proxy/config/APXConfigLDAP.h"

namespace asx {

bool LDAPBindFailure::usesPolicyControl(const APXConfigLDAP& server) {
  return server.enableIETFPwdPolicy == 1 && (server.serverType == 3 || server.serverType == 9);
}

CLDAPReturn LDAPBindFailure::ldapError(const APXConfigLDAP& server, const LDAPError& e, bool& askPolicy) {
  askPolicy = false;
  CLDAPReturn v = CLDAPReturn::fromDirectoryError(e.number(), e.what());
  // Diagnostics count only for 49: error 35 with "R000100" in its text keeps the verdict made
  // above.
  if (e.number() != CLDAPReturn::kInvalidCredentials) return v;
  const std::string& diag = e.diagnostic();
  if (server.serverType == 4 && !diag.empty()) {
    static const std::pair<const char*, CLDAPReturnCode> texts[] = {
        {"R000100", CLDAPReturnCode::PWD_EXPIRED},    {"R000101", CLDAPReturnCode::PWD_POLICY_VIOLATION},
        {"R000102", CLDAPReturnCode::USERID_REVOKED}, {"R000103", CLDAPReturnCode::USERID_UNDEFINED},
        {"R000104", CLDAPReturnCode::WRONG_PWD},      {"R000105", CLDAPReturnCode::WRONG_PWD}};
    // Stands when a non-empty diagnostic holds none of the texts; an empty one skips this branch
    // and ends as WRONG_PWD.
    v.code = CLDAPReturnCode::ERROR;
    for (const auto& [t, c] : texts)
      if (diag.find(t) != std::string::npos) {
        v.code = c;
        break;
      }
  } else if (server.serverType == 10 && !diag.empty()) {
    // The commas are part of the match, so a longer number that merely starts with 533 isn't taken
    // for it.
    static const std::pair<const char*, CLDAPReturnCode> texts[] = {
        {", data 533,", CLDAPReturnCode::ADS_ACCOUNT_IS_DISABLED},
        {", data 773,", CLDAPReturnCode::IETF_ERROR_CHG_RESET},
        {", data 530,", CLDAPReturnCode::ADS_ERROR_LOGON_HOURS}};
    v.code = CLDAPReturnCode::WRONG_PWD;
    for (const auto& [t, c] : texts)
      if (diag.find(t) != std::string::npos) {
        v.code = c;
        break;
      }
  } else if (usesPolicyControl(server)) {
    // v.code stays as fromDirectoryError set it; the caller has to look at askPolicy before
    // relying on it.
    askPolicy = true;
  } else {
    v.code = CLDAPReturnCode::WRONG_PWD;
  }
  return v;
}

CLDAPReturn LDAPBindFailure::operationFailure(const LDAPError& e) {
  CLDAPReturn v = e.number() == 32 ? CLDAPReturn(CLDAPReturnCode::NO_SUCH_OBJECT, "The object does not exist.")
                                   : CLDAPReturn(CLDAPReturnCode::ERROR, e.what());
  v.ldapResult = e.number();
  return v;
}

std::string LDAPBindFailure::unicodePwdValue(const std::string& password) {
  const std::string quoted = "\"" + password + "\"";
  iconv_t cd = ::iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Error("No UTF-16LE conversion is available");
  // UTF-16 needs at most two bytes per UTF-8 byte, so the output can't run out of room. For "ab",
  // 4 quoted bytes get 20, 12 stay unused and the resize leaves 8.
  std::string out(quoted.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(quoted.data());
  size_t inLeft = quoted.size();
  char* o = out.data();
  size_t outLeft = out.size();
  const size_t rc = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || inLeft != 0) throw Error("The password is not valid UTF-8");
  out.resize(out.size() - outLeft);
  return out;
}

std::vector<LDAPConnection::Modification> LDAPBindFailure::passwordChange(const APXConfigLDAP& server,
                                                                          const std::string& oldPassword,
                                                                          const std::string& newPassword) {
  using Mod = LDAPConnection::Modification;
  using Op = LDAPConnection::ModOp;
  // Tested before dontSendOldPasswordOnChange, so that setting has no effect on serverType 10.
  if (server.serverType == 10)
    return {Mod{Op::Delete, "unicodePwd", {unicodePwdValue(oldPassword)}},
            Mod{Op::Add, "unicodePwd", {unicodePwdValue(newPassword)}}};
  if (server.dontSendOldPasswordOnChange != 0)
    return {Mod{Op::Replace, server.userPasswordAttribute, {newPassword}}};
  // Deleting by value makes the change depend on the old password, which a replace would not.
  return {Mod{Op::Delete, server.userPasswordAttribute, {oldPassword}},
          Mod{Op::Add, server.userPasswordAttribute, {newPassword}}};
}

}  // namespace asx
