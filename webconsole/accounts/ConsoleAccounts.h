#pragma once
// The console's one set of list and change logic, made at the first request
// from the configuration read at start and kept for the life of the process.
// A failure (answered by the route frame) while the console has not started.
#include "webconsole/accounts/AccountChanges.h"
#include "webconsole/accounts/AccountLists.h"

namespace asx {
class Config;
}

namespace asx::webconsole {

class ConsoleAccounts {
 public:
  static AccountLists& lists();
  static AccountChanges& changes();
  // What the logic reads of the console configuration.
  static AccountSettings settingsOf(const Config& config);
};

}  // namespace asx::webconsole
