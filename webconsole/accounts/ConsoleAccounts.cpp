/*
 * Connects the list and change logic to the running console's log, session logic, configuration
 * and cloud service.
 */
#include "webconsole/accounts/ConsoleAccounts.h"

#include "webconsole/app/Talvex.h"
#include "webconsole/routes/ConsoleSessionCheck.h"

namespace asx::webconsole {

AccountSettings ConsoleAccounts::settingsOf(const Config& c) {
  AccountSettings s;
  s.accountMgmtSource = c.accountMgmtSource;
  s.accountMgmtPrefix = c.accountMgmtPrefix;
  s.enableMFA = c.enableMFA;
  s.ldapReadOnlyMode = c.ldapReadOnlyMode;
  s.webServiceConfig = c.toWebServiceConfig(Config::kProductVersion);
  return s;
}

AccountLists& ConsoleAccounts::lists() {
  // If the start check throws, the static stays uninitialised and the next call tries again. The
  // object is never deleted, so shutdown order cannot affect it.
  static AccountLists* const lists = [] {
    requireRunningConsole();
    AccountContext c;
    c.log = &Talvex::log();
    c.mgmt = Talvex::mgmtLogic();
    c.settings = settingsOf(Talvex::config());
    // Asked anew at each use, whereas the settings above are copied once.
    c.currentCloud = [] { return Talvex::webService(); };
    c.baseUrl = [] { return Talvex::baseUrl(); };
    return new AccountLists(std::move(c));
  }();
  return *lists;
}

AccountChanges& ConsoleAccounts::changes() {
  static AccountChanges* const changes = new AccountChanges(lists());
  return *changes;
}

}  // namespace asx::webconsole
