/*
 * Turns lists of node paths and bodies into configuration text. The two section functions return
 * such lists, which a test can join, listener sections first, and pass to configText, which adds
 * the headers of parents not yet written.
 */
#include "tests/support/ConfigText.h"

#include <set>

#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {

std::string configText(const std::vector<std::pair<std::string, std::string>>& sections) {
  const std::string root = "HKLM\\SOFTWARE\\Pellarin";
  std::string out = "[" + root + "]\n";
  std::set<std::string> written;
  for (const auto& [path, body] : sections) {
    // Cuts the path at each backslash, outermost parent first: "ASXProfile 501\LDAP\Servers" gives
    // "ASXProfile 501", then "ASXProfile 501\LDAP". The full path is left to the code after the
    // loop.
    for (size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1)) {
      const std::string parent = path.substr(0, pos);
      if (written.insert(parent).second) out += "[" + root + "\\" + parent + "]\n";
    }
    // Keeps a later child from writing this header again. The result is not checked, so a path
    // listed twice, or listed after its own child, gets its header twice.
    written.insert(path);
    out += "[" + root + "\\" + path + "]\n" + body;
    if (!body.empty() && body.back() != '\n') out += '\n';
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> quorinListenerSections(int port, const std::string& proxyExtra) {
  const TestPki& pki = TestPki::shared();
  const std::string p = "ASXProfile 501";
  return {{p, ""},
          {p + "\\Log", "logLevel=0x7\n"},
          {p + "\\AmbrelProxy", "listenerPort=" + std::to_string(port) + "\ntlsPkcs12Name=\"" + pki.serverP12() +
                                    "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" + pki.caPem() +
                                    "\"\n" + proxyExtra}};
}

std::vector<std::pair<std::string, std::string>> slapdServerSections(int ldapPort, const std::string& serverExtra) {
  const std::string p = "ASXProfile 501";
  // The profile node itself is not listed here: it comes from the listener sections or, without
  // them, from configText as a missing parent.
  return {{p + "\\LDAP", ""},
          {p + "\\LDAP\\Servers", ""},
          {p + "\\LDAP\\Servers\\127.0.0.1",
           "port=" + std::to_string(ldapPort) + "\nbaseDN=\"" + Slapd::kBase +
               "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n"
               "searchForUser=0x1\nsystemUserDN=\"" + Slapd::kAdminDn + "\"\nsystemUserPassword=\"" +
               Slapd::kAdminPassword + "\"\n" + serverExtra}};
}

}  // namespace asx::test
