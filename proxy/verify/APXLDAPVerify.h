#pragma once
// The directory verification of one request against the LDAP servers of the
// request's profile: the servers in configuration order with failover, the
// user found (as the system user, or after the bind) or its DN built, the
// user bind, the user's attributes, the groups (member searches, group DNs
// in the user entry, parents of known groups) and the variables of "InAuth"
// and "BeforeSync".
//
//   APXLDAPVerify v(profile, session, worker);
//   v.userAuthenticate(worker.timer());
//   CLDAPReturn verdict = v.getLDAPReturnCode();
//
// Every directory call is bounded by the server's time-out and by the
// request's remaining time. The two connections of a server pass (system
// user, user bind) come from the service's pool when there is one
// (Context::pool) and go back when the pass ends. The second factor and the
// write-back of the account-management attribute are steps of their own, in
// APXLDAPVerifyMFA.cpp; the password-policy control is read with the bind.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/util/TTLTimer.h"
#include "proxy/mfa/AccountMgmt.h"
#include "proxy/request/CLDAPReturn.h"
#include "common/ldap/LDAPConnection.h"
#include "proxy/directory/LDAPConnectionPool.h"
#include "proxy/request/Verifier.h"

namespace asx {

class AMDB;
class APX;
class APXConfig;
class ClientEvents;
class SessionTokenEngine;
class APXWorker;
class LogDispatcher;
struct APXConfigLDAP;
struct QLCSessionInfo;

// What the second factor of the directory verification uses of the service.
struct LDAPVerifyContext {
  AMDB* store = nullptr;                       // the account store (accountMgmtSource 1)
  ClientEvents* events = nullptr;              // the request's client; null in process
  std::shared_ptr<SessionTokenEngine> tokens;  // trusted session tokens, when enabled
  OtpServices otp;
  // Directory connections kept between requests; none: a new pair per server and request.
  std::shared_ptr<LDAPConnectionPool> pool;
};

class APXLDAPVerify {
 public:
  // Throws when the service has no profile "ASXProfile 501".
  APXLDAPVerify(const APXConfig& profile, QLCSessionInfo& session, APXWorker& worker);
  using Context = LDAPVerifyContext;
  // For callers without a worker (tests, tools): the service and the log
  // are given directly.
  APXLDAPVerify(const APXConfig& mainProfile, const APXConfig& profile, QLCSessionInfo& session,
                const LogDispatcher& log, Context context = {});

  // Runs the whole road; every failure inside ends in the verdict.
  void userAuthenticate(const TTLTimer& timer);
  const CLDAPReturn& getLDAPReturnCode() const { return verdict_; }

  // Names of the set action bits, each followed by a blank, then " (0x" and
  // the bits as 8 upper-case hexadecimal digits, ")".
  static std::string actionText(uint32_t action);
  // The DN to bind with: userDN when known; else prefix + escaped user +
  // suffix (+ "," + baseDN); with authMethod 1 or 2 the bare user name (with
  // the suffix for a "userPrincipalName=" prefix).
  static std::string bindName(const APXConfigLDAP& server, const std::string& user, const std::string& userDN,
                              const std::string& baseDN);
  // Directory attributes that hold passwords: never asked for, never handed on.
  static bool isPasswordAttribute(const std::string& name, const APXConfigLDAP& server);
  // "__GROUP__=" + the value of the first RDN of a group DN, or "" when dn
  // has no "=" or ",".
  static std::string groupNameEntry(const std::string& dn);

 private:
  enum class Pass { Continue, Next, Stop, End };
  struct ServerState;

  // One server's pass: its steps in order, each may end the pass.
  Pass serverPass(const APXConfigLDAP& server, const TTLTimer& timer);
  void startPass(ServerState& s);
  // The attributes to read from the user entry (the list grows across servers).
  void requestUserAttributes(ServerState& s);
  // The variables of "InAuth" and the __LOGIN_ALLOW__ check.
  Pass inAuthMapping(ServerState& s);
  // The bind as the user (or the system user); changeAfterReset tells that
  // a reset password may only be changed now.
  Pass bindUser(ServerState& s, const std::string& passwordAfterOTP, bool& changeAfterReset);
  Pass afterUserBind(ServerState& s, bool changeAfterReset);
  Pass findUserAsSystemUser(ServerState& s, const TTLTimer& timer);
  // Steps of findUserAsSystemUser: the one user entry the search found
  // (none, or several where the server wants one, end the pass) as the
  // user's DN; the values the entry gives (account-management value, uid,
  // the name in the account store).
  Pass uniqueUserEntry(ServerState& s, const std::vector<LDAPEntry>& entries);
  void takeFoundUser(ServerState& s, const LDAPEntry& entry);
  // The system user's bind on the System connection, its failure turned into the verdict.
  Pass systemUserBind(ServerState& s);
  Pass systemUserBindFailed(const LDAPError& e);
  // The user's entry as the system user finds it; a connection that went on
  // with an earlier request's bind is bound afresh once when the failure
  // may mean that identity is no longer good.
  Pass searchAsSystemUser(ServerState& s, const TTLTimer& timer, bool carried, const std::string& filter,
                          std::vector<LDAPEntry>& entries);
  Pass findUserAfterBind(ServerState& s, const TTLTimer& timer);
  Pass userBind(ServerState& s, const std::string& bindDN, const std::string& bindPassword);
  Pass attributeQuery(ServerState& s, const TTLTimer& timer);
  // Steps of attributeQuery: the search (bound afresh once where a kept
  // identity may be gone), the entry's values, the groups it names.
  Pass queryUserEntry(ServerState& s, const TTLTimer& timer, std::vector<LDAPEntry>& entries);
  Pass takeUserEntry(ServerState& s, const LDAPEntry& entry, std::string& queriedUid);
  void groupsAfterAttributeQuery(ServerState& s, const TTLTimer& timer, const std::string& queriedUid);
  void endOfRoad(ServerState& s);
  void changePassword(ServerState& s, const TTLTimer& timer);
  // The connection for attribute and group reads that the configuration
  // wants bound as the system user; the user connection without one. Given
  // carried, a kept connection bound as the system user a short while ago
  // may go on as that user without a bind, and *carried tells whether it did.
  LDAPConnection& systemOrUserConnection(ServerState& s, bool* carried = nullptr);
  // Gives the System connection back closed and leases another, not bound yet.
  void freshSystemConnection(ServerState& s, const TTLTimer& timer);
  // The attribute query's failure turned into the verdict.
  Pass attributeQueryFailed(ServerState& s, const LDAPError& e);

  // Group resolution.
  void getGroups(LDAPConnection& c, const TTLTimer& timer, ServerState& s, const std::string& member,
                 const std::string& uid, int depth);
  // Steps of getGroups: the attributes every group read asks for (cn, the
  // account-management configuration) added to greq; the groups and group
  // attributes of a member search's answer taken into the responses.
  void requestGroupAttributes(std::vector<std::string>& greq) const;
  // After the user's own groups: the parents of the known groups, one level
  // after the other up to the server's groupNestedDepth (each level those of
  // the groups the level before found), each group's parents searched once.
  void followParents(LDAPConnection& c, const TTLTimer& timer, ServerState& s, const std::string& uid);
  void takeGroupEntries(ServerState& s, const std::vector<LDAPEntry>& entries);
  std::vector<std::string> getAttributeGroupsNested(LDAPConnection& c, const TTLTimer& timer,
                                                    const std::vector<std::string>& groupDNs,
                                                    std::vector<std::string>& texts, const APXConfigLDAP& server,
                                                    int depth);

  // The second factor and the account management. The user's value (ama)
  // is read before the bind, the code at the end of the password checked
  // and removed; after the bind come the code prompt, the delayed QOTP
  // check and an enrolment. writeAMA stamps the outcome and stores the value.
  Pass secondFactorBeforeBind(ServerState& s);
  Pass secondFactorAfterBind(ServerState& s);
  void findGroupConfiguration(ServerState& s);
  void writeAMA(ServerState& s);
  // The step of writeAMA that stores a changed value where the configuration
  // keeps it: the account store or the user entry (writable false where the
  // configuration forbids writing it there). True once written.
  bool storeAMA(ServerState& s, bool& writable);
  // Steps of the above. Before the bind: whether the user's value can be
  // read at all (else readable stays false, or the logon stops), the user's
  // lock with the value read again, a trusted session token standing in for
  // the code, the code's check.
  Pass accountValueReadable(ServerState& s, bool& readable);
  Pass lockUserDevice(ServerState& s);
  bool trustedSessionToken();
  Pass codeBeforeBind(ServerState& s);
  Pass readAccountValue(ServerState& s, bool again);
  int checkOTP(ServerState& s, AccountManagementAttribute::OTP& device, const std::string& password,
               const std::string& messageId, bool isEnrollment, bool deferred);
  Pass afterGoodCheck(ServerState& s, int n, const std::string& password, bool reuseCheck);
  Pass otpNotification(ServerState& s);
  Pass enrolment(ServerState& s);
  void failOTP(int n);
  // The user as the directory knows it, for the state kept per user (used
  // codes, the user's lock, the count of wrong codes).
  std::string identity(const ServerState& s) const;
  // The user's name in the account store.
  std::string storeName(const ServerState& s) const;
  // The check of the code at the end of password, counted when wrong.
  int checkCode(ServerState& s, const std::string& password);
  void wrongCode(ServerState& s, const std::string& password);
  // True (the logon refused, the value written back) while too many wrong
  // codes lock the second factor.
  bool throttled(ServerState& s);
  // After the bind: the store's value read under the typed name is that of
  // the entry the directory bound (its naming attribute); else Stop.
  Pass sameOwner(ServerState& s, const LDAPEntry& entry, const std::string& naming);
  void updateNeeded(ServerState& s, const char* levelForTwo);
  // The verdict of the password-policy answer that came with the user bind.
  void passwordPolicyBind(const LDAPConnection::BindResponse& answer);

  void addUnique(std::vector<std::string>& list, const std::string& text) const;
  LDAPConnection::Options connectionOptions(const APXConfigLDAP& server, const TTLTimer& timer) const;

  const APXConfig& main_;
  const APXConfig& profile_;
  QLCSessionInfo& session_;
  const LogDispatcher& log_;
  Context context_;
  CLDAPReturn verdict_{CLDAPReturnCode::ERROR, ""};
  std::vector<std::string> groupDNs_;  // survives from one server to the next
};

// The verifier the service registers: one APXLDAPVerify per request.
class APXLDAPVerifier : public Verifier {
 public:
  CLDAPReturn verify(const APXConfig& profile, QLCSessionInfo& session, APXWorker& worker) override;
};

}  // namespace asx
