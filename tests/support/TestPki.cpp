#include "tests/support/TestPki.h"

#include <stdexcept>

namespace asx::test {

TestPki::TestPki(const std::string& password) : password_(password) {
  RunResult r = run({"sh", sourceDir() + "/tests/support/mkpki.sh", dir_.path()}, {"P12_PASS=" + password});
  if (r.exitCode != 0) throw std::runtime_error("mkpki.sh failed: " + r.out);
}

const TestPki& TestPki::shared() {
  static TestPki pki;
  return pki;
}

}  // namespace asx::test
