/*
 * Signs administrators in and out and finds the session behind a request's ID. signIn checks the
 * fields, picks the verification by authType, and on success createSession adds an entry to
 * sessions_, which has a lock of its own. The directory and its lookups form a pair under
 * directoryLock_, and the cached update setting has updateCheckLock_; no method here holds both.
 * Sign-in, its options and logoff turn exceptions into error answers at their outer edge. The
 * constructor loads the cached sessions, and writeSessions saves them.
 */
#include "webconsole/mgmt/WebMgmtLogic.h"

#include <algorithm>

#include "common/config/WebMgmtLogicConfig.h"
#include "common/token/SyncClient.h"
#include "common/util/Error.h"
#include "common/util/FileStamp.h"
#include "common/util/SecretCompare.h"
#include "common/util/StringHelper.h"
#include "common/util/WorkingFolder.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

namespace {

using webapi::GenericResponse;
using webapi::RESULT;

// Takes a plain GenericResponse by value, so it suits error answers only: a derived answer passed
// through it would lose its own members.
std::unique_ptr<GenericResponse> boxed(GenericResponse r) { return std::make_unique<GenericResponse>(std::move(r)); }

}  // namespace

WebMgmtLogic::WebMgmtLogic(const LogDispatcher& log, const MgmtSettings& settings, Clock clock)
    : log_(log), settings_(settings), sessions_(log, std::move(clock), settings.sessionValidityMgmt) {
  loadSessions();
}

// Call this before setLookups: lookups set earlier are dropped here, and sign-in then asks the
// directory itself.
void WebMgmtLogic::setDirectory(std::shared_ptr<UM> directory) {
  std::lock_guard<std::mutex> g(directoryLock_);
  directory_ = std::move(directory);
  lookups_.reset();  // made for the directory before: its settings may be gone
}

void WebMgmtLogic::setLookups(std::shared_ptr<DirectoryLookups> lookups) {
  std::lock_guard<std::mutex> g(directoryLock_);
  lookups_ = std::move(lookups);
}

// Returns a shared owner, so the directory lives on for the caller even if setDirectory replaces
// it meanwhile.
std::shared_ptr<UM> WebMgmtLogic::directory() const {
  std::lock_guard<std::mutex> g(directoryLock_);
  return directory_;
}

std::string WebMgmtLogic::cachePath() const {
  const std::string& f = settings_.sessionCacheFile;
  return !f.empty() && f.front() == '/' ? f : WorkingFolder::path(f);
}

std::optional<MgmtSession> WebMgmtLogic::getMgmtSession(const webapi::NullableText& id, GenericResponse& error) {
  return sessions_.check(id, error);
}

// The check comes first, so an expired or unknown session gets the check's error and nothing is
// removed; an expired entry waits for the sweep.
GenericResponse WebMgmtLogic::logoff(const webapi::LogoffRequest& request) {
  try {
    GenericResponse error;
    const auto session = getMgmtSession(request.sessionID, error);
    if (!session) return error;
    // The ID can be dereferenced here because the check refuses a missing one.
    sessions_.remove(*request.sessionID);
    ASX_LOG(log_, 4, "Logoff of '" + session->user.value_or("") + "'");
    return GenericResponse::success();
  } catch (const std::exception& e) {
    // The temporary shared_ptr lives until the call is finished, which keeps the raw pointer valid
    // that long.
    return WebHelper::errorHandler(log_, e, "", directory().get());
  }
}

void WebMgmtLogic::writeSessions() { sessions_.write(cachePath()); }

void WebMgmtLogic::loadSessions() { sessions_.load(cachePath()); }

std::unique_ptr<GenericResponse> WebMgmtLogic::getSignInOptions(const webapi::GetSignInOptionsRequest&) {
  try {
    std::vector<std::string> types;
    if (settings_.enableDefaultUser != 0 && !settings_.defaultUser.empty()) types.emplace_back(kInternalAuth);
    types.emplace_back(kProxyAuth);  // no Windows sign-in on this platform
    static constexpr const char* kByNumber[] = {kInternalAuth, kProxyAuth, kWindowsAuth};
    if (settings_.defaultAdminAuthType < std::size(kByNumber)) {
      const std::string preferred = kByNumber[settings_.defaultAdminAuthType];
      // Moves the preferred type to the front and keeps the others in order. Number 1 puts
      // kProxyAuth before kInternalAuth; number 2, the default, names the Windows type, which is
      // not in the list, so nothing moves. A larger number skips this step.
      std::stable_partition(types.begin(), types.end(), [&](const std::string& t) { return t == preferred; });
    }
    auto answer = std::make_unique<webapi::GetSignInOptionsResponse>();
    answer->authTypes.emplace(types.begin(), types.end());
    return answer;
  } catch (const std::exception& e) {
    return boxed(WebHelper::errorHandler(log_, e, "getSignInOptions failed", directory().get()));
  }
}

std::unique_ptr<GenericResponse> WebMgmtLogic::signIn(const webapi::SignInRequest& request) {
  try {
    return signInChecked(request);
  } catch (const std::exception& e) {
    return boxed(WebHelper::errorHandler(log_, e, "SignIn failed", directory().get()));
  }
}

// Refuses missing fields before any verification, so the branches below can rely on a user, a
// password and a type that are not empty. Only a branch that does not return reaches
// createSession.
std::unique_ptr<GenericResponse> WebMgmtLogic::signInChecked(const webapi::SignInRequest& request) {
  if (!request.user || request.user->empty() || !request.password || request.password->empty()) {
    return boxed(WebHelper::setAndLogError(log_, RESULT::APX, "user or password are not set!"));
  }
  if (!request.authType || request.authType->empty()) {
    return boxed(WebHelper::setAndLogError(log_, RESULT::APX, "authType not set!"));
  }
  const std::string& user = *request.user;
  const std::string& type = *request.authType;
  if (type == kInternalAuth) {
    // Both compared whatever the other gave, in time that tells nothing.
    const bool sameUser = sameSecret(user, settings_.defaultUser);
    const bool samePassword = sameSecret(*request.password, settings_.defaultPassword);
    // The password must also be set in the configuration: an empty one signs nobody in, whatever
    // the comparisons gave.
    const bool accepted = settings_.enableDefaultUser == 1 && !settings_.defaultPassword.empty() && sameUser &&
                          samePassword;
    if (!accepted) return boxed(WebHelper::setAndLogError(log_, RESULT::APX_AUTH, "Internal authentication failure"));
  } else if (type == kWindowsAuth) {
    // A Windows logon of a local account does not exist on this platform.
    return boxed(WebHelper::setAndLogError(log_, RESULT::APX_AUTH, "Authentication failed!"));
  } else if (type == kProxyAuth) {
    // A value here is the refusal to send; none means the user passed all the checks.
    if (auto refused = proxyAuthentication(user, *request.password)) return boxed(std::move(*refused));
  } else {
    return boxed(WebHelper::setAndLogError(log_, RESULT::ERROR, "Invalid authentication type selcted"));
  }
  return createSession(user);
}

// Passes a user in stages, each ending in its own error: the exchange with the proxy, the
// password, the admin group, and last the entry in the directory. The directory is thus asked only
// about users whose password and group were accepted.
std::optional<GenericResponse> WebMgmtLogic::proxyAuthentication(const std::string& user,
                                                                 const std::string& password) {
  SyncClientRequestConfig config;
  config.host = settings_.proxyHost;
  config.port = settings_.proxyPort;
  config.pkcs12File = settings_.syncClientPkcs12Name;
  config.pkcs12Password = settings_.syncClientPkcs12Password;
  config.sslProtocols = settings_.enabledSslProtocolsSyncClient;
  SyncClientUserData data;
  data.user = user;
  data.password = password;
  SyncClientResponse reply;
  // No callback: an event of the service is not answered; the final reply is read.
  const int32_t rc = SyncClient::sendSyncPacket(log_, config, data, reply, true, std::nullopt, "", {});
  if (rc != 0) {
    return WebHelper::setAndLogError(log_, RESULT::APX_COMM, "Ambrel Proxy communication failed, rc: " +
                                                                  std::to_string(rc));
  }
  // Status 19 is kept apart because its answer carries the authentication details; any status
  // other than 0 and 19 is reported by number alone.
  if (reply.status != 0 && reply.status != 19) {
    return WebHelper::setAndLogError(log_, RESULT::APX,
                                      "Ambrel Proxy failure, rc: " + std::to_string(reply.status));
  }
  if (reply.status == 19) {
    const auto name = statusAuthName(static_cast<int32_t>(reply.authStatus));
    return WebHelper::setAndLogError(
        log_, RESULT::APX_AUTH,
        "Ambrel Proxy authentication failure: " + reply.authMessage + " " +
            (name ? std::string(*name) : std::to_string(reply.authStatus)));
  }
  ASX_LOG(log_, 7, "Ambrel Proxy authentication success.");
  const std::vector<std::string> noGroups;
  // A reply without user data counts as a user without groups and is refused below.
  const auto& groups = reply.userData ? reply.userData->groups : noGroups;
  // An empty admin group names nobody: the secure default refuses everyone.
  if (settings_.adminGroup.empty() ||
      std::find(groups.begin(), groups.end(), settings_.adminGroup) == groups.end()) {
    return WebHelper::setAndLogError(log_, RESULT::ERROR, "User is not member of admin group!");
  }
  std::shared_ptr<UM> dir;
  std::shared_ptr<DirectoryLookups> lookups;
  {
    // Both pointers are copied in one locked step, so they belong together, and the lookup then
    // runs without the lock. The copies keep both objects alive even if setDirectory is called
    // meanwhile.
    std::lock_guard<std::mutex> g(directoryLock_);
    dir = directory_;
    lookups = lookups_;
  }
  // Thrown instead of returned: signIn catches it and makes the error answer.
  if (!dir) throw Error("The directory connection is not ready yet!");
  if (!(lookups ? lookups->hasUser(user, *dir) : dir->hasUser(user))) return WebHelper::setAndLogError(log_, RESULT::ERROR, "User is not found in LDAP!");
  return std::nullopt;
}

// Gives 0 only if the entry exists, is an integer and is 0; a missing node, a missing entry or
// another type gives 1. The lock is not held while the configuration is parsed, so sign-ins at the
// same moment may each read it once after a change.
int32_t WebMgmtLogic::updateCheckOnLogin() {
  // Read again only when the file changed: parsing the whole configuration
  // cost a sign-in more than its session did.
  const std::string stamp = fileStamp(WebMgmtLogicConfig::mainFilePath());
  {
    std::lock_guard<std::mutex> g(updateCheckLock_);
    if (stamp == updateCheckStamp_) return updateCheck_;
  }
  const auto root = WebMgmtLogicConfig::getConfigDataNode();
  const DataNode* update = root->findPath("Ambrel Solutions 7.0\\Update");
  const DataAttribute* entry = update ? update->getEntryByName("updateCheckOnLogin") : nullptr;
  const int32_t value = entry && entry->isInt() && std::get<int32_t>(entry->value) == 0 ? 0 : 1;
  // The stamp taken before the read: a change during it is read again next time.
  std::lock_guard<std::mutex> g(updateCheckLock_);
  updateCheckStamp_ = stamp;
  updateCheck_ = value;
  return value;
}

std::unique_ptr<GenericResponse> WebMgmtLogic::createSession(const std::string& user) {
  // Read before the session is added: if the configuration cannot be read, the exception leaves no
  // session behind whose ID the user never received.
  const int32_t updateCheck = updateCheckOnLogin();
  const auto session = sessions_.add(user);
  // add gives none when the table is still full after expired sessions were dropped.
  if (!session) return boxed(WebHelper::setAndLogError(log_, RESULT::ERROR, "Too many sessions!"));
  ASX_LOG(log_, 4, "Signed in: '" + user + "'");
  auto answer = std::make_unique<webapi::MgmtSignInResponse>();
  answer->sessionID = session->sessionID;
  answer->updateCheckOnlogin = updateCheck;
  return answer;
}

}  // namespace asx::webconsole
