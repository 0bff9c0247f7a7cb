#pragma once
// User and group listings and the account-management change requests. The
// account-management settings travel as texts, numbers included, in the form
// in which the account-management attributes store them.
#include <cstdint>

#include "webapi/GenericResponse.h"

namespace asx::webapi {

struct ListUsersRequest {
  NullableText sessionID;
  NullableText filterName;  // carried, not applied
  NullableText filterDN;    // when not empty: only the user of exactly this DN
  bool includeQOTPWebServiceAttributes = false;
};
BOOST_DESCRIBE_STRUCT(ListUsersRequest, (), (sessionID, filterName, filterDN, includeQOTPWebServiceAttributes))

// One listed user. The listing's own record of the directory user it was
// made from is kept by a derived type of the console, never in JSON.
struct UMUser2 {
  int32_t id = 0;  // position in the answered list
  NullableText dn;
  NullableText objectGUID;  // Base64
  NullableText name;
  NullableText uid;
  bool statusIsAuthOK = false;
  int32_t statusCode = 0;
  NullableText statusCodeText;
  int32_t statusCodeExt = 0;
  NullableText statusMsg;
  NullableText statusText;
  NullableText statusTime;  // display text, not a date-time
  NullableText statusSrc;
  NullableText aspEnabled;  // "0" or "1"
  NullableText mfaType;
  NullableText mfaTypeBitmap;
  NullableText mfaTypeBitmapTooltip;
  NullableText mfaStatus;  // "L", "E", "F" or another letter
  NullableText mfaStatusText;
  NullableText mfaStatusTime;
  NullableText mgmtGroup;         // null when the user is in several management groups
  NullableText mgmtGroupOtpType;  // likewise
  NullableText mgmtProfileBitmap;
  List<std::string> multipleConfigGroups;  // only when in several, else null
  NullableText qotpWSRegisterDate;
  NullableText qotpWSLastAuthDate;
  NullableText qotpWSDevice;
  NullableText qotpWSAppVersion;
  NullableText qotpWSOsVersion;
};
BOOST_DESCRIBE_STRUCT(UMUser2, (),
                      (id, dn, objectGUID, name, uid, statusIsAuthOK, statusCode, statusCodeText, statusCodeExt,
                       statusMsg, statusText, statusTime, statusSrc, aspEnabled, mfaType, mfaTypeBitmap,
                       mfaTypeBitmapTooltip, mfaStatus, mfaStatusText, mfaStatusTime, mgmtGroup, mgmtGroupOtpType,
                       mgmtProfileBitmap, multipleConfigGroups, qotpWSRegisterDate, qotpWSLastAuthDate, qotpWSDevice,
                       qotpWSAppVersion, qotpWSOsVersion))

struct ListUsersResponse : GenericResponse {
  List<UMUser2> users;  // by DN
  bool hasQOTPUsers = false;
  ListUsersResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(ListUsersResponse, (GenericResponse), (users, hasQOTPUsers))

struct ListGroupsRequest {
  NullableText sessionID;
  NullableText filterName;  // carried, not applied
  NullableText filterDN;
  NullableText filterOnlyMgmtGroups;  // the text "1", not a boolean
};
BOOST_DESCRIBE_STRUCT(ListGroupsRequest, (), (sessionID, filterName, filterDN, filterOnlyMgmtGroups))

// One listed group; the MFA settings under other names than the stored
// entries: mfaEnroll is MFARequired, fido2rk is FIDO2UseRK.
struct UMGroup2 {
  int32_t id = 0;
  NullableText dn;
  NullableText objectGUID;
  NullableText name;
  NullableText mfaEnroll;
  NullableText mfaUpdate;
  NullableText mfaType;
  NullableText otpDigits;
  NullableText otpAlgorithm;
  NullableText otpPeriod;
  NullableText fido2rk;
  NullableText mfaProfileBitmap;
  NullableText asPwd;
  List<std::string> members;
};
BOOST_DESCRIBE_STRUCT(UMGroup2, (),
                      (id, dn, objectGUID, name, mfaEnroll, mfaUpdate, mfaType, otpDigits, otpAlgorithm, otpPeriod,
                       fido2rk, mfaProfileBitmap, asPwd, members))

struct ListGroupsResponse : GenericResponse {
  List<UMGroup2> groups;
  NullableText accountMgmtSource;  // "db", "ldap" or "disabled"
  uint32_t enableMFA = 0;          // bit set, written unsigned
  ListGroupsResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(ListGroupsResponse, (GenericResponse), (groups, accountMgmtSource, enableMFA))

struct SetAccountManagementConfigRequest {
  NullableText sessionID;
  NullableText groupDN;
  NullableText asPwd;
  NullableText mfaType;
  NullableText mfaRequired;
  NullableText mfaUpdate;
  NullableText otpDigits;
  NullableText otpAlgorithm;
  NullableText otpPeriod;
  NullableText fido2UseRK;
};
BOOST_DESCRIBE_STRUCT(SetAccountManagementConfigRequest, (),
                      (sessionID, groupDN, asPwd, mfaType, mfaRequired, mfaUpdate, otpDigits, otpAlgorithm, otpPeriod,
                       fido2UseRK))

struct AssignManagementGroupRequest {
  NullableText sessionID;
  NullableText userDN;
  NullableText groupDN;
};
BOOST_DESCRIBE_STRUCT(AssignManagementGroupRequest, (), (sessionID, userDN, groupDN))

struct RemoveManagementGroupRequest {
  NullableText sessionID;
  NullableText userDN;
  std::optional<bool> removeMultipleManagementGroups;
};
BOOST_DESCRIBE_STRUCT(RemoveManagementGroupRequest, (), (sessionID, userDN, removeMultipleManagementGroups))

struct RemoveMFAEnrollmentRequest {
  NullableText sessionID;
  NullableText userDN;
};
BOOST_DESCRIBE_STRUCT(RemoveMFAEnrollmentRequest, (), (sessionID, userDN))

struct RemoveASPEnrollmentRequest {
  NullableText sessionID;
  NullableText userDN;
};
BOOST_DESCRIBE_STRUCT(RemoveASPEnrollmentRequest, (), (sessionID, userDN))

struct UpdateGroupMembersRequest {
  NullableText sessionID;
  NullableText groupDN;
  List<std::string> members;  // the whole new list; null counts as empty
};
BOOST_DESCRIBE_STRUCT(UpdateGroupMembersRequest, (), (sessionID, groupDN, members))

}  // namespace asx::webapi
