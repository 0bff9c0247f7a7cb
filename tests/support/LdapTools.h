#pragma once
// The OpenLDAP command-line tools against a private slapd, bound as its
// administrator: to load fixtures and to read back what a test wrote.
#include <string>
#include <vector>

#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx::test {

// tool (ldapadd, ldapmodify, ldapsearch, ...) with args; input, when given,
// is passed as an LDIF file.
RunResult ldapTool(const std::string& tool, const Slapd& d, const std::vector<std::string>& args,
                   const std::string& input = "");
// The values of attribute in the entry dn, as ldapsearch shows them (base64
// values decoded); fails the test when the search fails.
std::vector<std::string> valuesInDirectory(const Slapd& d, const std::string& dn, const std::string& attribute);

}  // namespace asx::test
