#pragma once
// Builds configuration files in the text format for tests.
#include <string>
#include <utility>
#include <vector>

namespace asx::test {

// The text of a file with one section per (node path below
// "HKLM\SOFTWARE\Pellarin", body lines) in the given order, preceded by the
// sections of the root and of every parent not yet written, as the format
// wants them (each node after its parent).
std::string configText(const std::vector<std::pair<std::string, std::string>>& sections);

// The first sections of a test installation of Quorin: the default profile,
// its log at level 7, and its token listener on port with the test PKI's
// server certificate; proxyExtra: further lines of the listener's section.
std::vector<std::pair<std::string, std::string>> quorinListenerSections(int port, const std::string& proxyExtra = "");

// The default profile's one directory server: the tests' private slapd on
// ldapPort (its sample layout, searched for the user as its administrator);
// serverExtra: further lines of the server's section.
std::vector<std::pair<std::string, std::string>> slapdServerSections(int ldapPort, const std::string& serverExtra = "");

}  // namespace asx::test
