#pragma once
// The worker's synchronisation of a verified account: the sync policy of each
// domain, the message built per domain, one APXAGXComm thread per domain, the
// wait for them within the request's time and the domain answers.
#include <cstdint>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/token/DynToken.h"
#include "common/util/TTLTimer.h"

namespace asx {

class APXConfig;
class ASXVariableManager;

class APXAgentSync {
 public:
  // Marker group tested for a user without groups.
  static constexpr const char* kNoGroupMarker = "__**&&+NAX+&&**__";

  // True when an entry of patterns (split at "," and ";", not trimmed) equals
  // group ignoring case; an entry ending in "*" matches every group starting
  // with the text before it.
  static bool checkPolicyMatch(const std::string& patterns, const std::string& group);
  // A group matching deny refuses; otherwise a group matching allow admits.
  // Without groups the marker group is tested instead.
  static bool checkIfPolicyAllowsSync(const std::vector<std::string>& groups, const std::string& allow,
                                      const std::string& deny);

  // Passes the account to the agents of every sync domain of cfg that is not
  // on hold and whose policy admits the user's groups. request is the
  // request token (its client type becomes 4, its user token and time to
  // live are set per domain); userToken the worker's user token (copied per
  // domain). Returns within the request timer, with one answer per started
  // domain in domain order; every thread has ended on return. Throws
  // asx::Error when a domain of an older agent generation would get more
  // than 20 sync attributes. Returns the milliseconds taken.
  static int64_t synchronise(const LogDispatcher& log, const APXConfig& cfg, bool dumpTokens,
                             ASXVariableManager& vars, DynToken& request, const DynToken& userToken,
                             const TTLTimer& timer, std::vector<DynToken>& domainAnswers);
};

}  // namespace asx
