#include "common/token/DynTokenTables.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "common/token/DynToken.h"
#include "common/token/StatusAuth.h"

namespace asx {

namespace {

struct Named {
  uint32_t value;
  std::string_view text;
};

std::string_view lookup(std::span<const Named> table, uint32_t value) {
  for (const auto& n : table) {
    if (n.value == value) return n.text;
  }
  return {};
}

constexpr Named kTokenNames[] = {
    {1, "SYNCMESSAGE"},
    {2, "SYNCUSER"},
    {3, "PROXYRESP"},
    {4, "DOMAINRESP"},
    {101, "CREDENTIALS"},
    {102, "CREDENTIAL"},
    {103, "CREDENTIAL_USERPASSWORD"},
    {121, "DYNAMICOBJECT"},
    {122, "DYNAMICENTRY"},
    {200, "DWIXMESSAGE"},
    {300, "LDR_ATTRIBUTES_REQUEST"},
    {301, "LDR_ATTRIBUTES_RESPONSE"},
    {302, "LDR_SYNCUSER_REQUEST"},
    {400, "IPC"},
    {401, "IPC_EXCEPTION"},
    {402, "IPC_FUNCTION_ARGUMENTS"},
};

// Element display names by element ID; the event token's have none.
constexpr Named kSyncMessageElements[] = {
    {1, "ClientType"},
    {2, "Version"},
    {3, "BuildDate"},
    {4, "TTL"},
    {5, "ReplyRequired"},
    {6, "SynUserToken"},
    {7, "ProxyResponseToken"},
    {8, "DomainResponseToken"},
    {9, "DomainResponsesToken"},
    {10, "LDRAttributesRequestToken"},
    {11, "LDRAttributesResponseToken"},
    {12, "LDRSyncUserToken"},
    {13, "SyncMessageID"},
};

constexpr Named kSyncUserElements[] = {
    {1, "SyncType"},
    {2, "Workstation"},
    {3, "User"},
    {4, "Password"},
    {5, "NewPassword"},
    {6, "Groups"},
    {7, "HomeDirPath"},
    {8, "ProfilePath"},
    {9, "OU"},
    {10, "Surname"},
    {11, "GivenName"},
    {12, "AuthDomain"},
    {13, "HomeDirDrive"},
    {14, "SessionPassword"},
    {15, "SyncAttributes"},
    {16, "ClientCertificate"},
    {17, "ComputerSourceDN"},
    {18, "ComputerDestinationDN"},
    {19, "AGXHomeDirPath"},
    {20, "ADLogonServer"},
    {21, "WGApplications"},
    {22, "UID"},
    {23, "SignedData"},
    {24, "AlreadyAuthenticated"},
    {25, "UserAttributeRequest"},
    {26, "AuthUser"},
    {27, "AuthPassword"},
    {28, "AuthNewPassword"},
    {29, "AuthModule"},
    {30, "ProxyServer"},
    {31, "OTPEnrollmentData"},
};

constexpr Named kProxyResponseElements[] = {
    {1, "ProxyServer"}, {2, "Status"}, {3, "AuthStatus"}, {4, "AuthMessage"}, {5, "AuthPolicyValue"},
};

constexpr Named kDomainResponseElements[] = {
    {1, "DomainName"},
    {2, "DomainServer"},
    {3, "SyncStatus"},
};

constexpr Named kSyncTypes[] = {
    {0x1, "USERSYNC"},
    {0x2, "USERDISABLE"},
    {0x3, "USERDELETE"},
    {0x80, "AUTH_ONLY"},
};

constexpr Named kSyncStatus[] = {
    {0, "SUCCESS"},
    {16, "ERROR ILLEGAL REQUEST"},
    {17, "ERROR SYNC TIMEOUT"},
    {18, "ERROR SYNC USER"},
    {19, "ERROR AUTHENTICATION"},
    {20, "ERROR COMMUNICATION"},
};

constexpr Named kResponseFlags[] = {
    {0x1, "E_SYNC_SUCCESS"},     {0x2, "E_SYNC_ERROR"},          {0x4, "E_NO_SYNC_AGENT"},
    {0x8, "E_SP_PROXY_TIMEOUT"}, {0x10, "E_SP_AGENT_TIMEOUT"},   {0x20, "E_SP_AUTHENTICATION"},
    {0x40, "E_SA_USRDB_BUSY"},
};

constexpr Named kActionFlags[] = {
    {0x1, "SA_USER_ENABLED"},      {0x2, "SA_USER_PW_SET"},         {0x4, "SA_USER_DELETED"},
    {0x8, "SA_USER_CREATED"},      {0x10, "SA_USER_GRP_ADDED"},     {0x20, "SA_USER_GRP_DELETED"},
    {0x40, "SA_USER_OU_MOVE"},     {0x80, "SA_USER_INFO_UPDATED"},  {0x100, "SA_WKST_OU_MOVE"},
    {0x200, "SA_USER_DISABLED"},   {0x400, "SA_USER_NOT_MANAGED"},
};

std::string flagText(std::span<const Named> table, uint32_t flags, const char* none) {
  std::string out;
  for (const auto& n : table) {
    if (flags & n.value) {
      out += n.text;
      out += ' ';
    }
  }
  if (out.empty()) return none;
  out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string_view> statusAuthName(int32_t value) {
  if (value == static_cast<int32_t>(CLDAPReturnCode::ADS_ERROR_PWD_EXPIRED)) return std::nullopt;
  return cldapReturnCodeName(value);
}

std::string DynToken::tokenIDtoString(uint32_t tokenID) { return std::string(lookup(kTokenNames, tokenID)); }

std::string DynToken::elementIDtoString(uint32_t tokenID, uint32_t eid) {
  switch (tokenID) {
    case SyncMessageToken::tokenID: return std::string(lookup(kSyncMessageElements, eid));
    case SyncUserToken::tokenID: return std::string(lookup(kSyncUserElements, eid));
    case ProxyResponseToken::tokenID: return std::string(lookup(kProxyResponseElements, eid));
    case DomainResponseToken::tokenID: return std::string(lookup(kDomainResponseElements, eid));
    default: return {};
  }
}

std::string DynToken::elementValuetoString(uint32_t tokenID, uint32_t eid, uint32_t value) {
  if (tokenID == ProxyResponseToken::tokenID && eid == ProxyResponseToken::eStatus.eid) {
    return "[" + ProxyResponseToken::syncStatusText(static_cast<int32_t>(value)) + "]";
  }
  if (tokenID == ProxyResponseToken::tokenID && eid == ProxyResponseToken::eAuthStatus.eid) {
    const auto name = statusAuthName(static_cast<int32_t>(value));
    return "[" + (name ? std::string(*name) : std::to_string(static_cast<int32_t>(value))) + "]";
  }
  if (tokenID == DomainResponseToken::tokenID && eid == DomainResponseToken::eSyncStatus.eid) {
    return "[" + DomainResponseToken::responseCodeText(value >> 16) + " {" +
           DomainResponseToken::actionCodeText(value & 0xFFFF) + "}]";
  }
  return {};
}

std::string SyncMessageToken::getClientTypeWString(uint32_t clientType) {
  switch (clientType) {
    case kClientWorkstation: return "Workstation Client";
    case kClientWebGateway: return "Web Client/Gateway";
    case kClientSecurityAgent: return "Security Agent";
    case kClientProxy: return "Ambrel Proxy";
    case kClientLdapReplicator: return "LDAP Directory Replicator";
    default: return fmt::format("unknown ({})", clientType);
  }
}

std::string SyncUserToken::getSyncTypeAsString(uint32_t syncType) {
  std::string_view action = lookup(kSyncTypes, syncType & 0xFF);
  std::string out(action.empty() ? "UNKNOWN" : action);
  if (syncType & kReturnLogonData) out += " RETURNLOGONDATA";
  if (syncType & kReplication) out += " REPLICATION";
  return out;
}

std::string ProxyResponseToken::syncStatusText(int32_t status) {
  if (status < 0) return "ERROR UNDEFINED";
  const auto t = lookup(kSyncStatus, static_cast<uint32_t>(status));
  return t.empty() ? "ERROR UNDEFINED" : std::string(t);
}

std::string DomainResponseToken::responseCodeText(uint32_t responseFlags) {
  return flagText(kResponseFlags, responseFlags, "UNDEFINED_STATUS");
}

std::string DomainResponseToken::actionCodeText(uint32_t actionFlags) {
  return flagText(kActionFlags, actionFlags, "NO_ACTION");
}

}  // namespace asx
