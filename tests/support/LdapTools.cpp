#include "tests/support/LdapTools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/util/Base64.h"

namespace asx::test {

RunResult ldapTool(const std::string& tool, const Slapd& d, const std::vector<std::string>& args,
                   const std::string& input) {
  std::vector<std::string> argv = {tool, "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword};
  argv.insert(argv.end(), args.begin(), args.end());
  if (input.empty()) return run(argv);
  TempDir t;
  writeFile(t.file("in.ldif"), input);
  argv.push_back("-f");
  argv.push_back(t.file("in.ldif"));
  return run(argv);
}

std::vector<std::string> valuesInDirectory(const Slapd& d, const std::string& dn, const std::string& attribute) {
  const auto r = ldapTool("ldapsearch", d, {"-LLL", "-o", "ldif-wrap=no", "-b", dn, "-s", "base", attribute});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> values;
  size_t pos = 0;
  const std::string plain = "\n" + attribute + ": ", encoded = "\n" + attribute + ":: ";
  for (;;) {
    const size_t a = r.out.find(plain, pos), b = r.out.find(encoded, pos);
    if (a == std::string::npos && b == std::string::npos) break;
    const bool isEncoded = b < a;
    const size_t start = (isEncoded ? b + encoded.size() : a + plain.size());
    const size_t end = r.out.find('\n', start);
    const std::string value = r.out.substr(start, end - start);
    if (isEncoded) {
      const auto bytes = Base64::decode(value);
      EXPECT_TRUE(bytes) << value;
      if (bytes) values.emplace_back(bytes->begin(), bytes->end());
    } else {
      values.push_back(value);
    }
    pos = end;
  }
  return values;
}

namespace {

template <typename Holds>
bool waitFor(Holds holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool waitForValueCount(const Slapd& d, const std::string& dn, const std::string& attribute, size_t count) {
  return waitFor([&] { return valuesInDirectory(d, dn, attribute).size() == count; });
}

bool waitForPasswordPolicy(const Slapd& d, const std::string& uid, size_t failures, bool locked) {
  const std::string dn = Slapd::userDn(uid);
  return waitFor([&] {
    return valuesInDirectory(d, dn, "pwdFailureTime").size() == failures &&
           valuesInDirectory(d, dn, "pwdAccountLockedTime").empty() != locked;
  });
}

}  // namespace asx::test
