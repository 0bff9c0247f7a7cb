#pragma once
// The management logic of the console, as far as sessions and sign-in go:
// the session check every management operation makes first, logoff, the
// session cache across the console's own restart, the sign-in options and
// the sign-in itself (the built-in user, or a directory user verified by
// Quorin over the token protocol who is a member of the admin group).
//
// It knows nothing of HTTP: each operation takes a request record of the
// web API and returns its answer, errors included.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log/Log.h"
#include "webapi/SignInMessages.h"
#include "webconsole/directory/UM.h"
#include "webconsole/mgmt/DirectoryLookups.h"
#include "webconsole/mgmt/MgmtSessionTable.h"
#include "webconsole/mgmt/MgmtSettings.h"

namespace asx::webconsole {

class WebMgmtLogic {
 public:
  static constexpr const char* kInternalAuth = "Internal authentication";
  static constexpr const char* kProxyAuth = "Proxy authentication";
  static constexpr const char* kWindowsAuth = "Windows authentication";

  // Loads the sessions of the cache file, when there is one.
  WebMgmtLogic(const LogDispatcher& log, const MgmtSettings& settings,
               Clock clock = [] { return std::chrono::system_clock::now(); });

  // Attached by the directory thread once it has made the connection object.
  void setDirectory(std::shared_ptr<UM> directory);
  std::shared_ptr<UM> directory() const;
  // Where the sign-in looks its user up (see DirectoryLookups); without, it
  // asks the shared directory. Set after setDirectory(), which drops them.
  void setLookups(std::shared_ptr<DirectoryLookups> lookups);

  // The session of id, refreshed; none with error set ("SESSIONID").
  std::optional<MgmtSession> getMgmtSession(const webapi::NullableText& id, webapi::GenericResponse& error);
  webapi::GenericResponse logoff(const webapi::LogoffRequest& request);
  void writeSessions();
  void loadSessions();
  MgmtSessionTable& sessions() { return sessions_; }

  // A GetSignInOptionsResponse, or an error answer.
  std::unique_ptr<webapi::GenericResponse> getSignInOptions(const webapi::GetSignInOptionsRequest& request);
  // A MgmtSignInResponse with the new session, or a GenericResponse.
  std::unique_ptr<webapi::GenericResponse> signIn(const webapi::SignInRequest& request);

 private:
  std::unique_ptr<webapi::GenericResponse> signInChecked(const webapi::SignInRequest& request);
  // An error answer when Quorin, the admin group or the directory refuse.
  std::optional<webapi::GenericResponse> proxyAuthentication(const std::string& user, const std::string& password);
  std::unique_ptr<webapi::GenericResponse> createSession(const std::string& user);
  // updateCheckOnLogin of the configuration file's Update node (1 unless it is 0).
  int32_t updateCheckOnLogin();
  std::string cachePath() const;

  const LogDispatcher& log_;
  const MgmtSettings settings_;
  MgmtSessionTable sessions_;
  mutable std::mutex directoryLock_;
  std::shared_ptr<UM> directory_;
  std::shared_ptr<DirectoryLookups> lookups_;
  std::mutex updateCheckLock_;
  std::string updateCheckStamp_;  // of the file last read; empty before the first read
  int32_t updateCheck_ = 1;
};

}  // namespace asx::webconsole
