#pragma once
// The Quorin program with its token-protocol listener only, verifying against
// a private slapd, started under a lowered descriptor limit (prlimit), for
// the tests and load tools that send it numerous or slow clients.
#include <memory>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx::test {

struct LimitedQuorinOptions {
  int fileLimit = 256;
  int rcvTimeoutSeconds = 0;  // 0: the service's default
  std::string executable;     // empty: this build's Quorin
};

class LimitedQuorin {
 public:
  // Starts the program and waits up to 10 s for a first successful logon
  // (ready() tells whether it came).
  LimitedQuorin(const Slapd& directory, const LimitedQuorinOptions& options);
  ~LimitedQuorin();  // SIGTERM
  LimitedQuorin(const LimitedQuorin&) = delete;
  LimitedQuorin& operator=(const LimitedQuorin&) = delete;

  // One real logon of the sample user: "" when the service answered with the
  // verdict "success", else what went wrong. millis: how long it took.
  std::string logon(double* millis = nullptr) const;
  bool ready() const { return ready_; }
  std::string log() const { return readFile(dir.file("log/NaxAPX.log")); }

  TempDir dir;
  int port = freeTcpPort();
  std::unique_ptr<ChildProcess> quorin;

 private:
  bool ready_ = false;
};

}  // namespace asx::test
