#pragma once
// The element descriptors of the five token kinds and their display texts.
// The descriptors are constants (no start-up order, no locking); pass them to
// the accessors of DynToken.
#include <cstdint>
#include <string>

#include "common/token/DynElementID.h"

namespace asx {

// Outer token of every request and reply.
struct SyncMessageToken {
  static constexpr uint32_t tokenID = 1;
  using DT = DynElementID::DataType;
  static constexpr DynElementID eClientType{"eClientType", tokenID, DT::UINT4, 1};
  static constexpr DynElementID eVersion{"eVersion", tokenID, DT::WSTRING, 2};
  static constexpr DynElementID eBuildDate{"eBuildDate", tokenID, DT::WSTRING, 3};
  static constexpr DynElementID eTTL{"eTTL", tokenID, DT::UINT4, 4};
  static constexpr DynElementID eReplyRequired{"eReplyRequired", tokenID, DT::UINT4, 5};
  static constexpr DynElementID eSyncUserToken{"eSyncUserToken", tokenID, DT::DYNTOKEN, 6};
  static constexpr DynElementID eProxyResponseToken{"eProxyResponseToken", tokenID, DT::DYNTOKEN, 7};
  static constexpr DynElementID eDomainResponseToken{"eDomainResponseToken", tokenID, DT::DYNTOKEN, 8};
  static constexpr DynElementID eDomainResponsesToken{"eDomainResponsesToken", tokenID, DT::DYNTOKEN_VECTOR, 9};
  static constexpr DynElementID eLDRAttributesRequestToken{"eLDRAttributesRequestToken", tokenID, DT::DYNTOKEN, 10};
  static constexpr DynElementID eLDRAttributesResponseToken{"eLDRAttributesResponseToken", tokenID, DT::DYNTOKEN,
                                                            11};
  static constexpr DynElementID eLDRSyncUserToken{"eLDRSyncUserToken", tokenID, DT::DYNTOKEN, 12};
  static constexpr DynElementID eSyncMessageID{"eSyncMessageID", tokenID, DT::WSTRING, 13};
  static constexpr DynElementID eEventToken{"eEventToken", tokenID, DT::DYNTOKEN, 14};

  // Values of eClientType.
  static constexpr uint32_t kClientWorkstation = 1;
  static constexpr uint32_t kClientWebGateway = 2;
  static constexpr uint32_t kClientSecurityAgent = 3;
  static constexpr uint32_t kClientProxy = 4;
  static constexpr uint32_t kClientLdapReplicator = 5;

  // "Web Client/Gateway", ...; "unknown (N)" for other values.
  static std::string getClientTypeWString(uint32_t clientType);
};

// The user record of a request and of its reply.
struct SyncUserToken {
  static constexpr uint32_t tokenID = 2;
  using DT = DynElementID::DataType;
  static constexpr DynElementID SyncType{"SyncType", tokenID, DT::UINT4, 1};
  static constexpr DynElementID eWorkstation{"eWorkstation", tokenID, DT::WSTRING, 2};
  static constexpr DynElementID eUser{"eUser", tokenID, DT::WSTRING, 3};
  static constexpr DynElementID ePassword{"ePassword", tokenID, DT::WSTRING, 4};
  static constexpr DynElementID eNewPassword{"eNewPassword", tokenID, DT::WSTRING, 5};
  static constexpr DynElementID eGroups{"eGroups", tokenID, DT::WSTRING_VECTOR, 6};
  static constexpr DynElementID eHomeDirPath{"eHomeDirPath", tokenID, DT::WSTRING, 7};
  static constexpr DynElementID eProfilePath{"eProfilePath", tokenID, DT::WSTRING, 8};
  static constexpr DynElementID eOU{"eOU", tokenID, DT::WSTRING, 9};
  static constexpr DynElementID eSurname{"eSurname", tokenID, DT::WSTRING, 10};
  static constexpr DynElementID eGivenName{"eGivenName", tokenID, DT::WSTRING, 11};
  static constexpr DynElementID eAuthDomain{"eAuthDomain", tokenID, DT::WSTRING, 12};
  static constexpr DynElementID eHomeDirDrive{"eHomeDirDrive", tokenID, DT::WSTRING, 13};
  static constexpr DynElementID eSessionPassword{"eSessionPassword", tokenID, DT::WSTRING, 14};
  static constexpr DynElementID eSyncAttributes{"eSyncAttributes", tokenID, DT::WSTRING_VECTOR, 15};
  static constexpr DynElementID eClientCertificate{"eClientCertificate", tokenID, DT::BYTEBUFFER, 16};
  static constexpr DynElementID eComputerSourceDN{"eComputerSourceDN", tokenID, DT::WSTRING, 17};
  static constexpr DynElementID eComputerDestinationDN{"eComputerDestinationDN", tokenID, DT::WSTRING, 18};
  static constexpr DynElementID eAGXHomeDirPath{"eAGXHomeDirPath", tokenID, DT::WSTRING, 19};
  static constexpr DynElementID eADLogonServer{"eADLogonServer", tokenID, DT::WSTRING, 20};
  static constexpr DynElementID eWGApplications{"eWGApplications", tokenID, DT::WSTRING_VECTOR, 21};
  static constexpr DynElementID eUID{"eUID", tokenID, DT::WSTRING, 22};
  static constexpr DynElementID eSignedData{"eSignedData", tokenID, DT::BYTEBUFFER, 23};
  static constexpr DynElementID eAlreadyAuthenticated{"eAlreadyAuthenticated", tokenID, DT::UINT4, 24};
  static constexpr DynElementID eUserAttributeRequest{"eUserAttributeRequest", tokenID, DT::WSTRING_VECTOR, 25};
  static constexpr DynElementID eAuthUser{"eAuthUser", tokenID, DT::WSTRING, 26};
  static constexpr DynElementID eAuthPassword{"eAuthPassword", tokenID, DT::WSTRING, 27};
  static constexpr DynElementID eAuthNewPassword{"eAuthNewPassword", tokenID, DT::WSTRING, 28};
  static constexpr DynElementID eAuthModule{"eAuthModule", tokenID, DT::WSTRING, 29};
  static constexpr DynElementID eProxyServer{"eProxyServer", tokenID, DT::WSTRING, 30};
  static constexpr DynElementID eOTPEnrollmentData{"eOTPEnrollmentData", tokenID, DT::WSTRING, 31};

  // Bits of SyncType: the low byte is the action.
  static constexpr uint32_t kUserSync = 0x1;
  static constexpr uint32_t kUserDisable = 0x2;
  static constexpr uint32_t kUserDelete = 0x3;
  static constexpr uint32_t kAuthOnly = 0x80;
  static constexpr uint32_t kReturnLogonData = 0x100;
  static constexpr uint32_t kReplication = 0x200;

  // "USERSYNC RETURNLOGONDATA" for 257, "AUTH_ONLY REPLICATION" for 0x280, ...
  static std::string getSyncTypeAsString(uint32_t syncType);
};

// The proxy service's verdict in a reply.
struct ProxyResponseToken {
  static constexpr uint32_t tokenID = 3;
  using DT = DynElementID::DataType;
  static constexpr DynElementID eProxyServer{"eProxyServer", tokenID, DT::WSTRING, 1};
  static constexpr DynElementID eStatus{"eStatus", tokenID, DT::UINT4, 2};
  static constexpr DynElementID eAuthStatus{"eAuthStatus", tokenID, DT::UINT4, 3};
  static constexpr DynElementID eAuthMessage{"eAuthMessage", tokenID, DT::WSTRING, 4};
  static constexpr DynElementID eAuthPolicyValue{"eAuthPolicyValue", tokenID, DT::UINT4, 5};

  // Values of eStatus.
  static constexpr uint32_t kSuccess = 0;
  static constexpr uint32_t kErrorIllegalRequest = 16;
  static constexpr uint32_t kErrorSyncTimeout = 17;
  static constexpr uint32_t kErrorSyncUser = 18;
  static constexpr uint32_t kErrorAuthentication = 19;
  static constexpr uint32_t kErrorCommunication = 20;

  // "SUCCESS", "ERROR AUTHENTICATION", ...; "ERROR UNDEFINED" for other values.
  static std::string syncStatusText(int32_t status);
};

// The result of one sync domain in a reply. eSyncStatus holds the response
// flags in its high 16 bits and the action flags in its low 16 bits.
struct DomainResponseToken {
  static constexpr uint32_t tokenID = 4;
  using DT = DynElementID::DataType;
  static constexpr DynElementID eDomainName{"eDomainName", tokenID, DT::WSTRING, 1};
  static constexpr DynElementID eDomainServer{"eDomainServer", tokenID, DT::WSTRING, 2};
  static constexpr DynElementID eSyncStatus{"eSyncStatus", tokenID, DT::UINT4, 3};

  // Names of the set flags separated by blanks; "UNDEFINED_STATUS" / "NO_ACTION"
  // when no known flag is set.
  static std::string responseCodeText(uint32_t responseFlags);
  static std::string actionCodeText(uint32_t actionFlags);
};

// An interactive event inside a request, and its answer.
struct EventToken {
  static constexpr uint32_t tokenID = 330;
  using DT = DynElementID::DataType;
  static constexpr DynElementID eEventID{"eEventID", tokenID, DT::UINT4, 1};
  static constexpr DynElementID eEventData{"eEventData", tokenID, DT::WSTRING, 2};
  static constexpr DynElementID eReturnData{"eReturnData", tokenID, DT::WSTRING, 3};
};

}  // namespace asx
