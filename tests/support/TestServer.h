#pragma once
// Pieces of the servers that tests run: a listening socket on 127.0.0.1 and
// a TLS server context with the test PKI's server certificate.
#include <memory>
#include <string>

#include "common/tls/CertificateTrust.h"

namespace asx {
class TlsContext;
}

namespace asx::test {

// A listening TCP socket (close-on-exec) on 127.0.0.1 at a port the system
// picks, which port receives; throws std::runtime_error naming what failed.
int listenLoopback(int backlog, int& port);

// Clients must present a certificate of the test CA (or of extraCaFile) for
// clientUsage; resumeSessions as a service that keeps them.
std::shared_ptr<TlsContext> testServerContext(CertificateTrust::Usage clientUsage, bool resumeSessions = false,
                                              const std::string& extraCaFile = "");

}  // namespace asx::test
