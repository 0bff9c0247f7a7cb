#include "common/token/DynTokenTables.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "common/token/DynToken.h"
#include "common/token/StatusAuth.h"

namespace asx {
namespace {

using DT = DynElementID::DataType;

TEST(TokenTables, TokenNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "SYNCMESSAGE"}, {2, "SYNCUSER"}, {3, "PROXYRESP"}, {4, "DOMAINRESP"}, {330, ""},
      {101, "CREDENTIALS"}, {102, "CREDENTIAL"}, {103, "CREDENTIAL_USERPASSWORD"}, {121, "DYNAMICOBJECT"},
      {122, "DYNAMICENTRY"}, {200, "DWIXMESSAGE"}, {300, "LDR_ATTRIBUTES_REQUEST"},
      {301, "LDR_ATTRIBUTES_RESPONSE"}, {302, "LDR_SYNCUSER_REQUEST"}, {400, "IPC"}, {401, "IPC_EXCEPTION"},
      {402, "IPC_FUNCTION_ARGUMENTS"}, {0, ""}, {5, ""}, {403, ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(DynToken::tokenIDtoString(id), name) << id;
}

TEST(TokenTables, ElementNames) {
  struct Case {
    uint32_t token, eid;
    const char* name;
  } cases[] = {
      {1, 6, "SynUserToken"}, {1, 14, ""},        {1, 13, "SyncMessageID"}, {1, 15, ""},
      {2, 1, "SyncType"},     {2, 31, "OTPEnrollmentData"}, {2, 32, ""}, {3, 5, "AuthPolicyValue"},
      {4, 3, "SyncStatus"},   {330, 1, ""},       {330, 2, ""},             {5, 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DynToken::elementIDtoString(c.token, c.eid), c.name) << c.token << "/" << c.eid;
}

// Every descriptor belongs to its table's token, and IDs are unique within a table.
TEST(TokenTables, DescriptorsAreConsistent) {
  const std::vector<std::vector<DynElementID>> tables = {
      {SyncMessageToken::eClientType, SyncMessageToken::eVersion, SyncMessageToken::eBuildDate,
       SyncMessageToken::eTTL, SyncMessageToken::eReplyRequired, SyncMessageToken::eSyncUserToken,
       SyncMessageToken::eProxyResponseToken, SyncMessageToken::eDomainResponseToken,
       SyncMessageToken::eDomainResponsesToken, SyncMessageToken::eLDRAttributesRequestToken,
       SyncMessageToken::eLDRAttributesResponseToken, SyncMessageToken::eLDRSyncUserToken,
       SyncMessageToken::eSyncMessageID, SyncMessageToken::eEventToken},
      {SyncUserToken::SyncType, SyncUserToken::eWorkstation, SyncUserToken::eUser, SyncUserToken::ePassword,
       SyncUserToken::eNewPassword, SyncUserToken::eGroups, SyncUserToken::eHomeDirPath,
       SyncUserToken::eProfilePath, SyncUserToken::eOU, SyncUserToken::eSurname, SyncUserToken::eGivenName,
       SyncUserToken::eAuthDomain, SyncUserToken::eHomeDirDrive, SyncUserToken::eSessionPassword,
       SyncUserToken::eSyncAttributes, SyncUserToken::eClientCertificate, SyncUserToken::eComputerSourceDN,
       SyncUserToken::eComputerDestinationDN, SyncUserToken::eAGXHomeDirPath, SyncUserToken::eADLogonServer,
       SyncUserToken::eWGApplications, SyncUserToken::eUID, SyncUserToken::eSignedData,
       SyncUserToken::eAlreadyAuthenticated, SyncUserToken::eUserAttributeRequest, SyncUserToken::eAuthUser,
       SyncUserToken::eAuthPassword, SyncUserToken::eAuthNewPassword, SyncUserToken::eAuthModule,
       SyncUserToken::eProxyServer, SyncUserToken::eOTPEnrollmentData},
      {ProxyResponseToken::eProxyServer, ProxyResponseToken::eStatus, ProxyResponseToken::eAuthStatus,
       ProxyResponseToken::eAuthMessage, ProxyResponseToken::eAuthPolicyValue},
      {DomainResponseToken::eDomainName, DomainResponseToken::eDomainServer, DomainResponseToken::eSyncStatus},
      {EventToken::eEventID, EventToken::eEventData, EventToken::eReturnData},
  };
  const uint32_t ids[] = {1, 2, 3, 4, 330};
  for (size_t i = 0; i < tables.size(); ++i) {
    std::set<uint16_t> seen;
    for (size_t k = 0; k < tables[i].size(); ++k) {
      const auto& d = tables[i][k];
      EXPECT_EQ(d.tokenID, ids[i]) << d.name;
      EXPECT_EQ(d.eid, k + 1) << d.name;  // the tables number their elements from 1 without gaps
      EXPECT_TRUE(seen.insert(d.eid).second) << d.name;
    }
  }
  EXPECT_EQ(SyncUserToken::eGroups.dt, DT::WSTRING_VECTOR);
  EXPECT_EQ(SyncUserToken::eSignedData.dt, DT::BYTEBUFFER);
  EXPECT_EQ(SyncMessageToken::eDomainResponsesToken.dt, DT::DYNTOKEN_VECTOR);
  EXPECT_EQ(SyncMessageToken::eEventToken.dt, DT::DYNTOKEN);
  EXPECT_EQ(SyncUserToken::eAlreadyAuthenticated.dt, DT::UINT4);
  EXPECT_EQ(SyncUserToken::SyncType.name, "SyncType");
}

TEST(TokenTables, SyncTypeTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {257, "USERSYNC RETURNLOGONDATA"}, {0x280, "AUTH_ONLY REPLICATION"}, {0, "UNKNOWN"},
      {0x300, "UNKNOWN RETURNLOGONDATA REPLICATION"}, {2, "USERDISABLE"}, {3, "USERDELETE"},
      {0x301, "USERSYNC RETURNLOGONDATA REPLICATION"}, {0x404, "UNKNOWN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(SyncUserToken::getSyncTypeAsString(v), text) << v;
}

TEST(TokenTables, ClientTypeTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "Workstation Client"}, {2, "Web Client/Gateway"}, {3, "Security Agent"}, {4, "Ambrel Proxy"},
      {5, "LDAP Directory Replicator"}, {7, "unknown (7)"}, {0, "unknown (0)"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(SyncMessageToken::getClientTypeWString(v), text) << v;
}

TEST(TokenTables, StatusTexts) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "SUCCESS"}, {16, "ERROR ILLEGAL REQUEST"}, {17, "ERROR SYNC TIMEOUT"}, {18, "ERROR SYNC USER"},
      {19, "ERROR AUTHENTICATION"}, {20, "ERROR COMMUNICATION"}, {21, "ERROR UNDEFINED"}, {1, "ERROR UNDEFINED"},
      {-1, "ERROR UNDEFINED"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(ProxyResponseToken::syncStatusText(v), text) << v;
}

TEST(TokenTables, FlagTexts) {
  EXPECT_EQ(DomainResponseToken::responseCodeText(1), "E_SYNC_SUCCESS");
  EXPECT_EQ(DomainResponseToken::actionCodeText(3), "SA_USER_ENABLED SA_USER_PW_SET");
  EXPECT_EQ(DomainResponseToken::responseCodeText(0), "UNDEFINED_STATUS");
  EXPECT_EQ(DomainResponseToken::actionCodeText(0), "NO_ACTION");
  EXPECT_EQ(DomainResponseToken::responseCodeText(0x80), "UNDEFINED_STATUS");  // unknown bits add nothing
  EXPECT_EQ(DomainResponseToken::responseCodeText(0x7F),
            "E_SYNC_SUCCESS E_SYNC_ERROR E_NO_SYNC_AGENT E_SP_PROXY_TIMEOUT E_SP_AGENT_TIMEOUT "
            "E_SP_AUTHENTICATION E_SA_USRDB_BUSY");
  EXPECT_EQ(DomainResponseToken::actionCodeText(0x7FF),
            "SA_USER_ENABLED SA_USER_PW_SET SA_USER_DELETED SA_USER_CREATED SA_USER_GRP_ADDED "
            "SA_USER_GRP_DELETED SA_USER_OU_MOVE SA_USER_INFO_UPDATED SA_WKST_OU_MOVE SA_USER_DISABLED "
            "SA_USER_NOT_MANAGED");
  EXPECT_EQ(DomainResponseToken::actionCodeText(0x8200), "SA_USER_DISABLED");
}

TEST(TokenTables, ValueTextsOfTheDump) {
  struct Case {
    uint32_t token, eid, value;
    const char* text;
  } cases[] = {
      {3, 2, 0, "[SUCCESS]"},
      {3, 2, 99, "[ERROR UNDEFINED]"},
      {3, 3, 2, "[WRONG_PWD]"},
      {3, 3, 48, "[IETF_ERROR_EXPIRED]"},
      {3, 3, 113, "[LGW_SYSTEMUSER]"},
      {3, 3, 83, "[83]"},
      {3, 3, 0xFFFFFFFF, "[-1]"},
      {4, 3, 0x00010003, "[E_SYNC_SUCCESS {SA_USER_ENABLED SA_USER_PW_SET}]"},
      {4, 3, 0, "[UNDEFINED_STATUS {NO_ACTION}]"},
      {1, 1, 2, ""},
      {3, 5, 7, ""},
      {2, 1, 257, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DynToken::elementValuetoString(c.token, c.eid, c.value), c.text) << c.token << "/" << c.eid;
  }
  EXPECT_EQ(statusAuthName(static_cast<int32_t>(StatusAuth::MFA_OTPNOTIFICATION_USER_CANCELED)),
            "MFA_OTPNOTIFICATION_USER_CANCELED");
  EXPECT_FALSE(statusAuthName(25).has_value());
}

}  // namespace
}  // namespace asx
