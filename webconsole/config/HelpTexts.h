#pragma once
// The help texts that the configuration pages show beside each setting.
// Keys are the node path below the profile and the entry name joined by "|"
// ("LDAP|Servers|*|port"; "*" for any list item, an empty entry name for the
// item's own name); they are not tied to a profile number. Lines inside a
// text are separated by CR LF.
#include <string>

#include "common/json/OrderedMap.h"

namespace asx::webconsole {

class HelpTexts {
 public:
  // Built once on first use (thread-safe) and never changed; insertion order
  // is the order of the members of the answer's "helpTexts" object.
  static const OrderedMap<std::string>& texts();
};

}  // namespace asx::webconsole
