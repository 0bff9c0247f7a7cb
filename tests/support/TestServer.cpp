#include "tests/support/TestServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TlsStream.h"
#include "tests/support/TestPki.h"

namespace asx::test {

int listenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1: " + err);
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::shared_ptr<TlsContext> testServerContext(CertificateTrust::Usage clientUsage, bool resumeSessions,
                                              const std::string& extraCaFile) {
  const TestPki& pki = TestPki::shared();
  const Pkcs12Bundle bundle = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  TlsSettings s;
  s.certificate = bundle.certificate();
  s.privateKey = bundle.privateKey();
  s.caList = CertificateTrust::caList(bundle, extraCaFile);
  s.peerUsage = clientUsage;
  s.resumeSessions = resumeSessions;
  return TlsContext::server(std::move(s));
}

}  // namespace asx::test
