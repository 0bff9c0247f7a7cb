#pragma once
// The one-shot directory connection of a setup wizard step, made from what
// the administrator typed: host, port (null: 389), transport ("none" plain
// LDAP; "no-verify" LDAPS accepting any certificate; anything else LDAPS
// with the certificate checked) and the system user. Connect with its TLS
// handshake, the bind and every search wait at most the limit's time-out;
// the certificate rule applies to this connection alone. Closed when it ends.
#include <string>

#include "common/ldap/LDAPConnection.h"
#include "webapi/WizardMessages.h"

namespace asx::webconsole {

class WizardConnection {
 public:
  struct Limits {
    int timeoutMs = 10000;
    // Authorities that a checked certificate must chain to; empty: the
    // system's (its LDAP client configuration).
    std::string tlsCaFile;
  };

  // Throws Error for a port that is not a decimal number from 1 to 65535.
  WizardConnection(const webapi::AuthWizardLdapConfig& config, const Limits& limits);
  ~WizardConnection();
  WizardConnection(const WizardConnection&) = delete;
  WizardConnection& operator=(const WizardConnection&) = delete;

  static uint32_t parsePort(const webapi::NullableText& port);
  // The texts of a failure for an answer: the error's message with the
  // server's (or the TLS layer's) diagnostic.
  static std::string messageOf(const LDAPError& e);

  // Simple bind as systemUserDn (null: "") with systemUserPassword.
  void bindSystemUser();
  // Simple bind as dn with password.
  void bind(const std::string& dn, const std::string& password);
  std::vector<LDAPEntry> search(const std::string& base, int scope, const std::string& filter,
                                const std::vector<std::string>& attributes);
  std::vector<LDAPEntry> searchFirstPage(const std::string& base, const std::string& filter,
                                         const std::vector<std::string>& attributes, int pageSize);

  const webapi::AuthWizardLdapConfig& config() const { return config_; }

 private:
  webapi::AuthWizardLdapConfig config_;
  Limits limits_;
  LDAPConnection connection_;
};

}  // namespace asx::webconsole
