#pragma once
// A token-protocol listener of the tests on a free 127.0.0.1 port: it accepts
// one connection, makes the TLS server handshake with the test PKI's server
// certificate (a client certificate of the test CA required) and runs a
// script against the client, which reads the request and sends the replies.
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/tls/TlsStream.h"
#include "common/token/DynToken.h"

namespace asx::test {

struct FakeTokenService {
  using Script = std::function<void(TlsStream&, FakeTokenService&)>;
  // handshake false: accept, wait 1.5 s and close without a handshake.
  explicit FakeTokenService(Script script, bool handshake = true);
  ~FakeTokenService();  // waits for the script
  FakeTokenService(const FakeTokenService&) = delete;
  FakeTokenService& operator=(const FakeTokenService&) = delete;

  // Reads one token and keeps it in received.
  DynToken read(TlsStream& s);

  int fd = -1;
  int port = 0;
  std::future<void> done;
  std::vector<DynToken> received;
  std::string error;  // what ended the script early
};

}  // namespace asx::test
