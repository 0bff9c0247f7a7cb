#pragma once
// Bodies of the directory setup wizard and the MFA wizard, and the domain
// information of the machine that the configuration answer carries.
#include "webapi/GenericResponse.h"

namespace asx::webapi {

// The directory connection that the wizard is about to save. Base of three
// requests, which write their own members first and these seven after them.
struct AuthWizardLdapConfig {
  NullableText hostname;
  NullableText port;  // decimal text; null stands for "389"
  NullableText tlsMode;  // "none", "no-verify", anything else: verified TLS
  NullableText userMode;
  NullableText systemUserDn;
  NullableText systemUserPassword;
  NullableText userDnSuffix;
};
BOOST_DESCRIBE_STRUCT(AuthWizardLdapConfig, (),
                      (hostname, port, tlsMode, userMode, systemUserDn, systemUserPassword, userDnSuffix))

// Carried by no route.
struct AuthWizardLdapSchema {
  NullableText baseDn;
  NullableText serverType;  // "OPENLDAP" or "MS_ADS"
  NullableText userDnPrefix;
  NullableText userObjectClass;
};
BOOST_DESCRIBE_STRUCT(AuthWizardLdapSchema, (), (baseDn, serverType, userDnPrefix, userObjectClass))

struct AuthWizardSelectMethodRequest {
  NullableText sessionID;
  NullableText authMethod;  // "ldap" or "ad", compared exactly
};
BOOST_DESCRIBE_STRUCT(AuthWizardSelectMethodRequest, (), (sessionID, authMethod))

struct AuthWizardSelectMethodResponse : GenericResponse {
  NullableText domainName;
};
BOOST_DESCRIBE_STRUCT(AuthWizardSelectMethodResponse, (GenericResponse), (domainName))

struct AuthWizardTestConnectionRequest : AuthWizardLdapConfig {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(AuthWizardTestConnectionRequest, (AuthWizardLdapConfig), (sessionID))

struct AuthWizardTestConnectionResponse : GenericResponse {
  NullableText status;  // "" in a successful answer, null in any other
  NullableText baseDn;
  NullableText serverType;
  NullableText userDnPrefix;
};
BOOST_DESCRIBE_STRUCT(AuthWizardTestConnectionResponse, (GenericResponse), (status, baseDn, serverType, userDnPrefix))

struct AuthWizardVerifySystemUserRequest : AuthWizardLdapConfig {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(AuthWizardVerifySystemUserRequest, (AuthWizardLdapConfig), (sessionID))

struct AuthWizardVerifySystemUserResponse : GenericResponse {};
BOOST_DESCRIBE_STRUCT(AuthWizardVerifySystemUserResponse, (GenericResponse), ())

struct AuthWizardVerifyUserDnSuffixRequest : AuthWizardLdapConfig {
  NullableText sessionID;
  NullableText baseDn;
};
BOOST_DESCRIBE_STRUCT(AuthWizardVerifyUserDnSuffixRequest, (AuthWizardLdapConfig), (sessionID, baseDn))

struct AuthWizardVerifyUserDnSuffixResponse : GenericResponse {};
BOOST_DESCRIBE_STRUCT(AuthWizardVerifyUserDnSuffixResponse, (GenericResponse), ())

struct AuthWizardTestLoginRequest {
  NullableText sessionID;
  NullableText username;
  NullableText password;
  std::optional<AuthWizardLdapConfig> ldapConfig;
};
BOOST_DESCRIBE_STRUCT(AuthWizardTestLoginRequest, (), (sessionID, username, password, ldapConfig))

struct AuthWizardUserAttributes {
  NullableText givenName;
  NullableText surname;
  NullableText homeDirPath;
  NullableText homeDirDrive;
  NullableText profilePath;
  NullableText syncAttributes;  // one text
};
BOOST_DESCRIBE_STRUCT(AuthWizardUserAttributes, (),
                      (givenName, surname, homeDirPath, homeDirDrive, profilePath, syncAttributes))

struct AuthWizardTestLoginResponse : GenericResponse {
  std::optional<AuthWizardUserAttributes> userAttributes;
  List<std::string> groupMemberships;
};
BOOST_DESCRIBE_STRUCT(AuthWizardTestLoginResponse, (GenericResponse), (userAttributes, groupMemberships))

struct MFAWizardSelectModeRequest {
  NullableText sessionID;
  NullableText accountMgmtMode;
};
BOOST_DESCRIBE_STRUCT(MFAWizardSelectModeRequest, (), (sessionID, accountMgmtMode))

struct MFAWizardSelectModeResponse : GenericResponse {};
BOOST_DESCRIBE_STRUCT(MFAWizardSelectModeResponse, (GenericResponse), ())

struct MFAWizardDirectoryConfig {
  NullableText accountMgmtAttribute;
  NullableText accountMgmtConfigAttribute;
};
BOOST_DESCRIBE_STRUCT(MFAWizardDirectoryConfig, (), (accountMgmtAttribute, accountMgmtConfigAttribute))

struct MFAWizardConfigureDirectoryRequest {
  NullableText sessionID;
  std::optional<MFAWizardDirectoryConfig> directoryConfig;
};
BOOST_DESCRIBE_STRUCT(MFAWizardConfigureDirectoryRequest, (), (sessionID, directoryConfig))

struct MFAWizardConfigureDirectoryResponse : GenericResponse {};
BOOST_DESCRIBE_STRUCT(MFAWizardConfigureDirectoryResponse, (GenericResponse), ())

struct MFAWizardPermissionTestRequest {
  NullableText sessionID;
  NullableText testUser;
  NullableText testGroup;
  NullableText accountMgmtAttribute;
  NullableText accountMgmtConfigAttribute;
};
BOOST_DESCRIBE_STRUCT(MFAWizardPermissionTestRequest, (),
                      (sessionID, testUser, testGroup, accountMgmtAttribute, accountMgmtConfigAttribute))

// errorMessage is null when both tests passed.
struct MFAWizardPermissionTestResponse : GenericResponse {
  NullableText userTestMessage;
  NullableText groupTestMessage;
};
BOOST_DESCRIBE_STRUCT(MFAWizardPermissionTestResponse, (GenericResponse), (userTestMessage, groupTestMessage))

// Declared with capitals: HTTP mode writes them with the first letter lowered.
struct DomainInfo {
  bool IsDomainController = false;
  NullableText DomainFqdn = std::string();
  NullableText SiteName = std::string();
  NullableText MachineName = std::string();
  NullableText DomainFunctionalLevel = std::string();
  NullableText DefaultNamingContext = std::string();
  NullableText DomainControllerFunctionality = std::string();
  std::optional<DateTime> DomainControllerTime;
};
BOOST_DESCRIBE_STRUCT(DomainInfo, (),
                      (IsDomainController, DomainFqdn, SiteName, MachineName, DomainFunctionalLevel,
                       DefaultNamingContext, DomainControllerFunctionality, DomainControllerTime))

}  // namespace asx::webapi
