/*
 * Turns the settings typed into a wizard step into one LDAP connection and passes binds and
 * searches on to it. The constructor works out port, transport and certificate rule; the caller
 * then binds, as the system user or another DN, before searching with those rights. One time-out
 * from the limits serves the connection and its searches.
 */
#include "webconsole/wizard/WizardConnection.h"

#include "common/util/DecimalText.h"
#include "common/util/Error.h"

namespace asx::webconsole {

namespace {

LDAPConnection::Options optionsOf(const webapi::AuthWizardLdapConfig& config,
                                  const WizardConnection::Limits& limits) {
  LDAPConnection::Options o;
  o.networkTimeoutMs = limits.timeoutMs;
  o.operationTimeoutMs = limits.timeoutMs;
  using TlsCheck = LDAPConnection::Options::TlsCheck;
  // Only the exact text "no-verify" turns the check off, so a misspelt mode is still checked.
  // "none" gets Always too, but the constructor then asks for no TLS.
  o.tlsCheck = config.tlsMode == "no-verify" ? TlsCheck::Never : TlsCheck::Always;
  if (o.tlsCheck == TlsCheck::Always) o.tlsCaFile = limits.tlsCaFile;
  return o;
}

}  // namespace

uint32_t WizardConnection::parsePort(const webapi::NullableText& port) {
  if (!port) return 389;
  const DecimalText n = DecimalText::parseInt32(*port);
  // "abc" gives no value, while "0" and "65536" parse but fall outside the range; all three throw.
  if (!n.value || *n.value < 1 || *n.value > 65535)
    throw Error("The port '" + *port + "' is not a number from 1 to 65535.");
  return static_cast<uint32_t>(*n.value);
}

std::string WizardConnection::messageOf(const LDAPError& e) {
  // The TLS layer of libldap reports some failed handshakes with no more than this.
  if (e.diagnostic().empty() || e.diagnostic() == "(unknown error code)") return e.what();
  return std::string(e.what()) + " (" + e.diagnostic() + ")";
}

// parsePort runs while the arguments are evaluated, so a bad port throws before the connection
// object exists.
WizardConnection::WizardConnection(const webapi::AuthWizardLdapConfig& config, const Limits& limits)
    : config_(config),
      limits_(limits),
      connection_(config.hostname.value_or(""), parsePort(config.port), config.tlsMode != "none",
                  optionsOf(config, limits)) {}

WizardConnection::~WizardConnection() { connection_.close(); }

void WizardConnection::bindSystemUser() {
  connection_.bind(config_.systemUserDn.value_or(""), config_.systemUserPassword.value_or(""));
}

void WizardConnection::bind(const std::string& dn, const std::string& password) { connection_.bind(dn, password); }

std::vector<LDAPEntry> WizardConnection::search(const std::string& base, int scope, const std::string& filter,
                                                const std::vector<std::string>& attributes) {
  return connection_.search(base, scope, filter, attributes, limits_.timeoutMs);
}

std::vector<LDAPEntry> WizardConnection::searchFirstPage(const std::string& base, const std::string& filter,
                                                         const std::vector<std::string>& attributes, int pageSize) {
  return connection_.searchFirstPage(base, LDAPConnection::kSubtree, filter, attributes, pageSize, limits_.timeoutMs);
}

}  // namespace asx::webconsole
