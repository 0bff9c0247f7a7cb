#pragma once
// The FIDO2 challenge of the gateway service's event 2, as the enrolment
// portal hands it to the browser.
#include <cstdint>
#include <string>

#include "webapi/GenericResponse.h"

namespace asx::webapi {

struct Fido2AuthChallenge {
  bool IsEnrollment = false;  // registration, else verification
  int32_t Timeout = 0;        // milliseconds
  NullableText Challenge;     // Base64, as the gateway service sent it
  NullableText CredentialId;  // verification: "" for a resident key; registration: ""
  NullableText RelyingPartyId;
  NullableText UserId;
  NullableText Username;  // nothing fills it
  std::optional<bool> UseResidentKey;  // verification only

  // Reads the event text "timeout;challenge;1;userId;rpId" (registration) or
  // "timeout;challenge;0;credentialId;rpId;residentKey;userId" (verification).
  // Throws ArgumentError "Event data is null or empty." (parameter
  // "eventData") for null or blank text, FormatError "Invalid event data
  // format." for too few fields, FormatError or RangeError for a time-out
  // that is no 32-bit decimal number.
  static Fido2AuthChallenge Parse(const NullableText& eventData);

  // "Timeout: 60000, Challenge: ..., IsEnrollment: True, UserId: ...,
  // RelyingPartyId: ..., UseResidentKey: null, CredentialId: ..." for logs.
  std::string ToString() const;
};
BOOST_DESCRIBE_STRUCT(Fido2AuthChallenge, (),
                      (IsEnrollment, Timeout, Challenge, CredentialId, RelyingPartyId, UserId, Username,
                       UseResidentKey))

}  // namespace asx::webapi
