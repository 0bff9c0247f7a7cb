#pragma once
// The data of one request that the worker fills before the verification and
// the verifiers read and complete. Owned by the request's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "common/store/AccountManagementConfigAttribute.h"
#include "proxy/config/APXConfigLogonPolicy.h"
#include "proxy/request/CLDAPReturn.h"

namespace asx {

class ASXVariableManager;

struct QLCSessionInfo {
  const std::string& getAuthUsername() const { return authUser; }
  const std::string& getAuthPassword() const { return authPassword; }
  void setAuthPassword(const std::string& p) { authPassword = p; }
  const std::string& getAuthNewPassword() const { return authNewPassword; }
  std::vector<std::string>& getUserAttributesToModify() { return userAttributesToModify; }
  const std::vector<std::string>& getUserAttributesRequest() const { return userAttributesRequest; }
  void setUserAttributesResponse(std::vector<std::string> r) { userAttributesResponse = std::move(r); }
  const std::vector<std::string>& getGroupAttributesRequest() const { return groupAttributesRequest; }
  void setGroupAttributesResponse(std::vector<std::string> r) { groupAttributesResponse = std::move(r); }
  void setLogonHost(const std::string& h) { logonHost = h; }
  const std::string& getLogonUserDN() const { return logonUserDN; }
  void setLogonUserDN(const std::string& dn) { logonUserDN = dn; }
  uint32_t getLdapAction() const { return ldapAction; }

  std::string authUser;
  std::string authPassword;            // possibly followed by a one-time code
  std::string authPasswordWithoutOTP;  // the password alone
  std::string authNewPassword;
  std::vector<std::string> userAttributesToModify;
  std::vector<std::string> userAttributesRequest;
  std::vector<std::string> userAttributesResponse;  // "name=value"
  std::vector<std::string> groupAttributesRequest;
  std::vector<std::string> groupAttributesResponse;  // "name=value"
  std::string logonHost;
  std::string logonUserDN;
  // The request's variables; owned by the worker, null until it sets them.
  ASXVariableManager* variableManager = nullptr;
  std::string otpEnrollmentData;
  APXConfigLogonPolicy logonPolicy;  // empty until the worker sets it
  std::string workstation;
  std::string syncUUID;
  AccountManagementConfigAttribute groupSettings;  // empty until a verifier sets it
  // Set by the verification when it checked a second factor of the user (it
  // also sets "OTPInUse" for the mapping and the reply); the worker's
  // "second factor required" decision rests on this alone.
  bool secondFactorChecked = false;
  // The client's trusted session token when it stood in for the second
  // factor (secondFactorChecked is then set too); empty otherwise.
  std::string trustedSessionToken;
  uint32_t ldapAction = LDAP_ACTION::NONE;
};

}  // namespace asx
