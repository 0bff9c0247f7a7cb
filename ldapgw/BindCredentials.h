#pragma once
// Which BindRequests the gateway's own back ends verify: a simple bind whose
// credentials are the [0] element. Credentials under any other tag (an OCTET
// STRING, say) are no simple bind and are never taken as a password; a SASL
// bind ([3]) is a method these back ends do not offer.
#include <cstdint>
#include <memory>

#include "common/ber/Asn1Node.h"

namespace asx {

class BindCredentials {
 public:
  // Result codes of the refusals (RFC 4511).
  static constexpr int32_t kProtocolError = 2;
  static constexpr int32_t kAuthMethodNotSupported = 7;

  // The BindResponse that refuses message (a parsed LDAPMessage holding a
  // BindRequest), or null when its credentials are a simple bind's.
  static std::unique_ptr<Asn1Node> refusal(const Asn1Node& message, int32_t messageId);
};

}  // namespace asx
