#include "tests/support/FakeTokenService.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/tls/CertificateTrust.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "tests/support/TestPki.h"

namespace asx::test {

FakeTokenService::FakeTokenService(Script script, bool handshake) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  done = std::async(std::launch::async, [this, script, handshake] {
    // A client that never comes ends the wait, so the destructor cannot hang.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
      error = "no client came";
      return;
    }
    const int c = ::accept(fd, nullptr, nullptr);
    if (!handshake) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::close(c);
      return;
    }
    try {
      const TestPki& pki = TestPki::shared();
      auto b = Pkcs12Bundle::load(pki.serverP12(), pki.password());
      TlsSettings s;
      s.certificate = b.certificate();
      s.privateKey = b.privateKey();
      s.caList = CertificateTrust::caList(b, "");
      s.peerUsage = CertificateTrust::Usage::TlsClient;
      TcpSocket::setTimeouts(c, 5000, 5000);
      auto stream = TlsStream::accept(c, TlsContext::server(std::move(s)));
      script(*stream, *this);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
}

FakeTokenService::~FakeTokenService() {
  if (done.valid()) done.wait();
  ::close(fd);
}

DynToken FakeTokenService::read(TlsStream& s) {
  received.push_back(DynToken::recv(s));
  return received.back();
}

}  // namespace asx::test
