#pragma once
// UM over one kept LDAP connection, bound as the configured system user.
//
// One lock is held around each request (with its reconnection and retry) and
// around each new connection, so no request uses a connection that another is
// replacing. A request that fails on the way (server down, no answer in time,
// connect error, or no connection yet) is sent once more on a new
// connection; a result of the directory (no such object, insufficient
// access, ...) is thrown as it came, an LDAPError with its code. Every wait
// has the settings' deadline, so a dead or silent server fails the request.
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/ldap/LDAPConnection.h"
#include "common/log/Log.h"
#include "webconsole/directory/DirectorySettings.h"
#include "webconsole/directory/UM.h"

namespace asx::webconsole {

class UMLDAP : public UM {
 public:
  struct SearchRequest {
    std::string base;
    std::string filter;
    std::vector<std::string> attributes;
  };
  struct ModifyRequest {
    std::string dn;
    std::vector<LDAPConnection::Modification> modifications;
  };
  using Request = std::variant<SearchRequest, ModifyRequest>;

  UMLDAP(const DirectorySettings& settings, const LogDispatcher& log, const std::string& lastError = "");

  // The first connection; throws its failure (LDAPError for a failed bind).
  void connect() override;
  // Sends one request, reconnecting and sending again once after a failure
  // on the way; throws "LDAP request failed with ResultCode: Unavailable"
  // when the second send fails too. Entries of a search; none for a modify.
  std::vector<LDAPEntry> makeRequest(const Request& request);

  // The users of the search base in the directory's order, each as it
  // arrives (see UM::forEachUser): the account store of source 1 is read
  // first. More than kMaxListedUsers fail the listing (size limit exceeded).
  void forEachUser(const std::function<void()>& start, const std::function<void(UMUser&&)>& onUser) override;
  std::vector<UMUser> getUsers() override;
  static constexpr int kMaxListedUsers = 500000;
  // Searches only the entries whose uid, sAMAccountName or cn equals name
  // (the directory's matching ignores case as widely as lower-casing does),
  // then decides as getUsers() would.
  bool hasUser(const std::string& name) override;
  std::vector<UMGroup> getGroups() override;
  std::vector<UMGroup> getGroupsInt(const std::string& base, const std::string& objectClass,
                                    const std::string& memberAttribute);
  void updateUserAMA(const UMUser& user) override;
  void updateGroupAMCA(const UMGroup& group) override;
  bool updateGroup(UMGroup& group) override;

  // Lower-cased, its parts trimmed and joined by ",", trailing commas gone.
  // Only unescaped commas separate parts: "cn=Smith\, John,ou=People" has two.
  static std::string cleanDN(const std::string& dn);

  const std::string& searchBase() const { return searchBase_; }
  // Connections made so far (the first and every reconnection).
  int connectionsMade() const;

 private:
  // Opens and binds a new connection; the caller holds requestLock_.
  std::unique_ptr<LDAPConnection> makeConnection();
  std::vector<LDAPEntry> send(const Request& request);
  // Runs send on the connection, on a new one once after a failure on the
  // way (see makeRequest); the caller holds requestLock_.
  void sendWithRetry(const std::function<void(LDAPConnection&)>& send);
  void applyCasePolicy(std::string& name) const;
  // The user of a search entry, without the stored account data; none for a computer.
  std::optional<UMUser> userOf(const LDAPEntry& entry) const;
  // The account store of source 1; throws when it is not open.
  AMDB& store() const;
  // Writes value where the account-management data lives: the attribute of
  // dn in the directory, or the store through storeWrite; nothing with the
  // source off. A failure is logged with failureText and thrown.
  void writeBack(const std::string& dn, const std::string& attribute, const std::string& value,
                 const std::function<void(AMDB&)>& storeWrite, const char* failureText);

  const DirectorySettings settings_;
  const LogDispatcher& log_;
  mutable std::mutex requestLock_;
  std::unique_ptr<LDAPConnection> connection_;
  // Read by requests before they take requestLock_: never written after construction.
  const std::string searchBase_;
  int connectionsMade_ = 0;
};

}  // namespace asx::webconsole
