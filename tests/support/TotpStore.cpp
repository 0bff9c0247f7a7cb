#include "tests/support/TotpStore.h"

#include <stdexcept>

#include "common/store/AMDB.h"
#include "tests/support/TestSupport.h"

namespace asx::test {

void giveTotpDevice(const std::string& dbPath, const std::string& user, const std::string& dn,
                    const std::string& secret) {
  AMDB store(dbPath);
  store.setAMA(user, dn, "", "VAM1:A0:M" + user + ";totp;6;SHA1;30;0;" + secret + ":");
}

void requireTotpOfGroup(const std::string& dbPath, const std::string& group, const std::string& groupDn) {
  const RunResult r = run({"sqlite3", dbPath,
                           "INSERT INTO Groups(name, dn, amca) VALUES('" + group + "', '" + groupDn +
                               "', 'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3')"});
  if (r.exitCode != 0) throw std::runtime_error("sqlite3: " + r.out);
}

}  // namespace asx::test
