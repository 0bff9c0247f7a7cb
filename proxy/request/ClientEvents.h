#pragma once
// Turning to the client in the middle of a request: a push notice, a FIDO2
// registration or assertion, a code prompt. Implemented by the request's
// worker on the request's own TLS connection; every wait ends by the
// request's deadline. A request without a connection (the in-process road)
// cannot carry events: the operations throw there.
#include <cstdint>
#include <string>

namespace asx {

class ClientEvents {
 public:
  virtual ~ClientEvents() = default;

  // Event 1: "timeoutMs;1" for an enrolment, "timeoutMs;0" otherwise. No
  // answer is read. Throws asx::Error when the message cannot be sent.
  virtual void sendEventQOTP(int32_t timeoutMs, bool isEnrollment) = 0;
  // Event 2 with "{timeoutMs};{challenge};{True|False};{id};{relyingPartyID}{suffix}";
  // answer receives the client's text ("rc=" + code, or the FIDO2 result).
  // Throws asx::Error when no answer arrives in time or it lacks its elements.
  virtual void sendEventFIDO2(int32_t timeoutMs, const std::string& challenge, std::string& answer,
                              bool isEnrollment, const std::string& id, const std::string& relyingPartyID,
                              const std::string& suffix) = 0;
  // Event 3 with "timeoutMs"; returns the answer "rc;code". The client may
  // take timeoutMs + 1000 ms, never past the request's end. Throws like
  // sendEventFIDO2.
  virtual std::string sendEventOTPNotification(int32_t timeoutMs) = 0;

  // The event data texts (pure, for both ends and the tests).
  static std::string qotpData(int32_t timeoutMs, bool isEnrollment);
  static std::string fido2Data(int32_t timeoutMs, const std::string& challenge, bool isEnrollment,
                               const std::string& id, const std::string& relyingPartyID, const std::string& suffix);
};

}  // namespace asx
