#include "proxy/agents/APXAgentSync.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "common/util/NaxThread.h"
#include "common/util/StringHelper.h"
#include "common/util/SystemInfo.h"
#include "proxy/agents/APXAGXComm.h"
#include "proxy/config/APXConfig.h"
#include "proxy/variables/ASXVariables.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

using MT = SyncMessageToken;
using UT = SyncUserToken;
using DT = DomainResponseToken;
using Src = ASXVariable::SourceType;

constexpr uint32_t kAgentTransmitMask = 8;
constexpr uint32_t kVersionAgw2008 = 2;
constexpr size_t kMaxOlderAgentAttributes = 20;

std::vector<std::string> distinctGroups(const ASXVariableManager& vars) {
  std::vector<std::string> out;
  for (auto& g : vars.getMultiValueVariable("__GROUP__", Src::Proxy | Src::LDAPUser))
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(std::move(g));
  return out;
}

// The user token for one domain's agents.
DynToken agentUserToken(const ASXVariableManager& vars, const DynToken& userToken, const APXConfigSyncDomain& d) {
  DynToken user = userToken;
  user.setString(UT::eProxyServer, SystemInfo::hostName());
  user.setString(UT::eUser, vars.getSingleValueVariable("__user__", Src::Proxy));
  user.setString(UT::ePassword, vars.getSingleValueVariable("__password__", Src::Proxy));
  user.setString(UT::eAuthUser, vars.getSingleValueVariable("__authUser__", Src::Proxy));
  user.setString(UT::eAuthPassword, DynToken::dataEncrypt(vars.getSingleValueVariable("__authPassword__", Src::Proxy)));
  user.setString(UT::eUID, vars.getSingleValueTransmitVariable("uid", kAgentTransmitMask, d.name));
  std::vector<std::string> list = vars.getTransmitVariables(kAgentTransmitMask, d.name, false);
  if (d.version != kVersionAgw2008) {
    user.setStringArray(UT::eGroups, vars.getMultiValueTransmitVariable("__GROUP__", kAgentTransmitMask, d.name));
    const std::pair<const DynElementID*, const char*> singles[] = {
        {&UT::eGivenName, "givenName"},           {&UT::eSurname, "sn"},
        {&UT::eHomeDirPath, "homeDirPath"},       {&UT::eHomeDirDrive, "homeDirDrive"},
        {&UT::eOU, "OU"},                         {&UT::eProfilePath, "profilePath"},
        {&UT::eAGXHomeDirPath, "AGXHomeDirPath"}, {&UT::eComputerSourceDN, "ComputerSourceDN"},
        {&UT::eComputerDestinationDN, "ComputerDestinationDN"},
    };
    for (const auto& [id, name] : singles)
      user.setString(*id, vars.getSingleValueTransmitVariable(name, kAgentTransmitMask, d.name));
    std::erase_if(list, [](const std::string& e) { return e.rfind("__GROUP__=", 0) == 0; });
    if (list.size() > kMaxOlderAgentAttributes)
      throw Error("Configuration error: The Ambrel Agent 2006 supports a maximum of 20 SyncAttributes!");
  }
  user.setStringArray(UT::eSyncAttributes, list);
  return user;
}

DynToken answerOf(const APXAGXComm& t, bool aliveAtExpiry, const LogDispatcher& log, ASXVariableManager& vars) {
  DynToken answer(DT::tokenID);
  if (aliveAtExpiry) {
    ASX_LOG(log, 3, "Thread for domain '" + t.domainName() + "' failed to terminate properly!");
    answer.setString(DT::eDomainServer, std::string());
    answer.setUInt(DT::eSyncStatus, APXAGXComm::E_SP_AGENT_TIMEOUT);
  } else if (t.getSyncStatus() != APXAGXComm::kSyncDone) {
    answer.setString(DT::eDomainServer, std::string());
    answer.setUInt(DT::eSyncStatus, t.getSyncStatus());
  } else {
    answer = *t.domainAnswer();
    if (t.agentUser()) vars.setClientVariables(*t.agentUser(), Src::Agent);
  }
  answer.setString(DT::eDomainName, t.domainName());
  return answer;
}

}  // namespace

bool APXAgentSync::checkPolicyMatch(const std::string& patterns, const std::string& group) {
  size_t start = 0;
  for (;;) {
    const size_t end = patterns.find_first_of(",;", start);
    const std::string entry = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (StringHelper::compareTo(group, entry, true, true) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool APXAgentSync::checkIfPolicyAllowsSync(const std::vector<std::string>& groups, const std::string& allow,
                                           const std::string& deny) {
  if (groups.empty()) return !checkPolicyMatch(deny, kNoGroupMarker) && checkPolicyMatch(allow, kNoGroupMarker);
  for (const auto& g : groups)
    if (checkPolicyMatch(deny, g)) return false;
  for (const auto& g : groups)
    if (checkPolicyMatch(allow, g)) return true;
  return false;
}

namespace {

using Links = std::vector<std::shared_ptr<APXAGXComm>>;

// The steps of synchronise log as synchronise(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "synchronise"

// Whether the account goes to domain d: not on hold, and its policy admits
// the user's groups.
bool syncAllowed(const LogDispatcher& log, const ASXVariableManager& vars, const APXConfigSyncDomain& d) {
  if (d.hold != 0) {
    ASX_LOG(log, 7, "Sync to domain '" + d.name + "' is on hold!");
    return false;
  }
  if (!APXAgentSync::checkIfPolicyAllowsSync(distinctGroups(vars), d.syncPolicyAllow, d.syncPolicyDeny)) {
    ASX_LOG(log, 7, "Sync to domain '" + d.name + "' not allowed by policy!");
    return false;
  }
  return true;
}

// Starts one link (in threads and container) for each domain of cfg the
// account goes to, with that domain's request. A failure cancels and joins
// the links already started, and propagates.
void startLinks(const LogDispatcher& log, const APXConfig& cfg, bool dumpTokens, const ASXVariableManager& vars,
                DynToken& request, const DynToken& userToken, const TTLTimer& timer, ThreadContainer& container,
                Links& threads) {
  const std::string user = vars.getSingleValueVariable("__user__", Src::Proxy);
  const auto& domains = cfg.configSyncDomain();
  try {
    for (size_t i = 0; i < domains.size(); ++i) {
      const std::shared_ptr<APXConfigSyncDomain>& d = domains[i];
      if (!syncAllowed(log, vars, *d)) continue;
      request.setDynToken(MT::eSyncUserToken, agentUserToken(vars, userToken, *d));
      request.setUInt(MT::eTTL, static_cast<uint32_t>(std::max<int32_t>(0, timer.getTimeRemaining())));
      request.dump(log, "Token for domain '" + d->name + "'(Version: " +
                            APXConfigSyncDomain::DomainVersionToString(d->version) + ")");
      auto t = std::make_shared<APXAGXComm>(d->name, log, request, cfg.configCore(), d, static_cast<int>(i), timer,
                                            std::string(), user);
      t->setDumpTokens(dumpTokens);
      threads.push_back(t);
      container.add(t);
      t->Start();
    }
  } catch (...) {
    // A configuration error ends the request; the threads already started must not outlive it.
    for (const auto& t : threads) t->Cancel();
    container.joinAll();
    throw;
  }
}

void logDomainAnswer(const LogDispatcher& log, const DynToken& answer) {
  const uint32_t st = answer.getUInt(DT::eSyncStatus);
  ASX_LOG(log, 7,
          fmt::format("DomainName: '{}', domainServer: '{}', syncStatus: 0x{:X} [{} ({})]",
                      answer.getString(DT::eDomainName, false), answer.getString(DT::eDomainServer, false), st,
                      DomainResponseToken::responseCodeText(st >> 16), DomainResponseToken::actionCodeText(st & 0xFFFF)));
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

// Waits for the links until the request's time is up, cancels those still
// running and joins all; tells which were still running then.
std::vector<bool> endLinks(ThreadContainer& container, const Links& threads, const TTLTimer& timer) {
  container.waitUntil(timer.expiry());
  std::vector<bool> aliveAtExpiry;
  for (const auto& t : threads) {
    aliveAtExpiry.push_back(t->IsAlive());
    if (aliveAtExpiry.back()) t->Cancel();
  }
  // Cancelled links end at once; no thread outlives the request.
  container.joinAll();
  return aliveAtExpiry;
}

}  // namespace

int64_t APXAgentSync::synchronise(const LogDispatcher& log, const APXConfig& cfg, bool dumpTokens,
                                  ASXVariableManager& vars, DynToken& request, const DynToken& userToken,
                                  const TTLTimer& timer, std::vector<DynToken>& domainAnswers) {
  const auto t0 = std::chrono::steady_clock::now();
  request.setUInt(MT::eClientType, MT::kClientProxy);
  ThreadContainer container;
  Links threads;
  startLinks(log, cfg, dumpTokens, vars, request, userToken, timer, container, threads);
  const std::vector<bool> aliveAtExpiry = endLinks(container, threads, timer);
  for (size_t i = 0; i < threads.size(); ++i) {
    DynToken answer = answerOf(*threads[i], aliveAtExpiry[i], log, vars);
    logDomainAnswer(log, answer);
    domainAnswers.push_back(std::move(answer));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace asx
