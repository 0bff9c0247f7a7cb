#pragma once
// The server side of the directory setup wizard: choose the method, test a
// connection and propose the schema values, verify the system user, verify
// the branch of the user entries, and try a user's login. Each step checks
// the session, opens a connection of its own from the request (see
// WizardConnection), uses it and closes it; nothing is read from or written
// to the configuration. Knows nothing of HTTP.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "webapi/WizardMessages.h"
#include "webconsole/routes/ConsoleSessionCheck.h"
#include "webconsole/wizard/WizardConnection.h"

namespace asx::webconsole {

class AuthWizard {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;

  struct Context {
    const LogDispatcher* log = nullptr;
    SessionCheckFn checkSession;
    bool onWindows = false;
    WizardConnection::Limits limits;
  };

  explicit AuthWizard(Context context) : c_(std::move(context)) {}

  Answer selectMethod(const webapi::AuthWizardSelectMethodRequest& request) const;
  Answer testConnection(const webapi::AuthWizardTestConnectionRequest& request) const;
  Answer verifySystemUser(const webapi::AuthWizardVerifySystemUserRequest& request) const;
  Answer verifyUserDnSuffix(const webapi::AuthWizardVerifyUserDnSuffixRequest& request) const;
  // Finds the user below the user branch by the proposed RDN prefix, binds
  // as her on a second connection, and answers her attributes and groups.
  Answer testLogin(const webapi::AuthWizardTestLoginRequest& request) const;

  // The most frequent attribute name of the entries' first RDNs (letter
  // case counted apart; the first seen wins a tie) followed by "=", or "uid=".
  static std::string userDnPrefix(const std::vector<LDAPEntry>& entries);
  // The suffix trimmed and without one leading ",".
  static std::string cleanSuffix(const webapi::NullableText& suffix);

  // The console's instance.
  static AuthWizard& console();

 private:
  struct Schema {
    std::string baseDn, serverType, userDnPrefix;
  };
  // Base DN and server type from the root entry, the prefix as proposed;
  // throws Error "Could not determine Base DN.".
  static Schema readSchema(WizardConnection& connection);
  // Runs step, turning its failures into the error answer of operation.
  Answer guarded(const char* operation, const std::function<Answer()>& step) const;

  Context c_;
};

}  // namespace asx::webconsole
