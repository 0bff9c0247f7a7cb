#pragma once
// A directory verification: the LDAP verification plugs in here.
#include "proxy/request/CLDAPReturn.h"

namespace asx {

class APXConfig;
class APXWorker;
struct QLCSessionInfo;

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Verifies the request in session against profile and completes session
  // (logon host and DN, attribute answers, group settings). Runs on the
  // request's thread; many at a time.
  virtual CLDAPReturn verify(const APXConfig& profile, QLCSessionInfo& session, APXWorker& worker) = 0;
};

}  // namespace asx
