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
// slapd's password policy writes what a bind changed (a failure time, the
// lock, the count cleared by a good bind, a grace logon used) after it has
// answered that bind: a test whose next bind depends on it waits here.
// True once attribute of the entry dn has count values; false after 10 s.
bool waitForValueCount(const Slapd& d, const std::string& dn, const std::string& attribute, size_t count);
// The same for the user's failure times and lock.
bool waitForPasswordPolicy(const Slapd& d, const std::string& uid, size_t failures, bool locked);

}  // namespace asx::test
