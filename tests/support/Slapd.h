#pragma once
// A private OpenLDAP slapd on free 127.0.0.1 ports (plain and LDAPS) with the
// sample directory of tests/support/start-slapd.sh. Stopped on destruction.
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"

namespace asx::test {

struct SlapdOptions {
  std::string certFile;  // TLS certificate; a self-signed one when empty
  std::string keyFile;
  std::string caFile;
  std::string extraConfig;     // slapd.conf lines placed before the database (e.g. "referral URL")
  bool anonymousRead = false;  // entries readable without a bind (passwords stay hidden)
};

class Slapd {
 public:
  static constexpr const char* kBase = "dc=example,dc=com";
  static constexpr const char* kPeople = "ou=people,dc=example,dc=com";
  static constexpr const char* kGroups = "ou=groups,dc=example,dc=com";
  static constexpr const char* kAdminDn = "cn=admin,dc=example,dc=com";
  static constexpr const char* kAdminPassword = "adminpw";
  static constexpr const char* kUserPassword = "Passw0rd!";

  explicit Slapd(const SlapdOptions& options = {});
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // One directory per test binary, for tests that do not change its state.
  static Slapd& shared();

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string tlsUrl() const { return "ldaps://127.0.0.1:" + std::to_string(tlsPort_); }
  // Certificate that clients should trust for LDAPS and StartTLS.
  std::string caFile() const { return dir_.file("ldap/ca.pem"); }
  std::string dir() const { return dir_.file("ldap"); }
  static std::string userDn(const std::string& uid) { return "uid=" + uid + "," + kPeople; }
  // Lines of the operation log (slapd started with SLAPD_STATS=1) that hold text.
  int loggedLines(const std::string& text) const;
  // How the operation log shows a simple bind as dn.
  static std::string bindLine(const std::string& dn) { return "BIND dn=\"" + dn + "\" method=128"; }

  void stop();
  // Stops slapd and starts it again on the same ports with the same data:
  // every connection a client kept is gone.
  void restart();

 private:
  TempDir dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  bool running_ = false;
};

}  // namespace asx::test
