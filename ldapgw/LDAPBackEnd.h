#pragma once
// What the connection read loop hands every complete LDAP message to.
#include <functional>
#include <memory>
#include <vector>

#include "common/ber/Asn1Node.h"

namespace asx {

class LDAPBackEnd {
 public:
  virtual ~LDAPBackEnd() = default;
  // Handles one parsed message and returns its answers in the order they are
  // written (none for operations it does not answer). Sets startTls when the
  // answer accepts a StartTLS request: the loop writes it in the clear and
  // then runs the TLS handshake. tlsInEffect tells whether TLS already runs.
  // Throws for a message it cannot read; the loop logs that, sends nothing
  // and goes on with the next message.
  virtual std::vector<std::unique_ptr<Asn1Node>> handleOp(const Asn1Node& message, bool tlsInEffect,
                                                          bool& startTls) = 0;

  // Called once the answers of a request have been written: work that the
  // next request may need is done while the client reads them, off the
  // answer's path.
  virtual void answered() {}

  // Set by the connection: writes one answer now (batched with the next
  // ones). A back end that answers one request with many messages (a
  // search's entries) hands them here as it makes them, so that a large
  // answer is never held whole and a client that does not read holds up its
  // own search only; what it returns is written after them. Unset: the back
  // end returns every answer.
  std::function<void(const Asn1Node&)> answerSink;
};

}  // namespace asx
