#pragma once
// What the connection read loop hands every complete LDAP message to.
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
};

}  // namespace asx
