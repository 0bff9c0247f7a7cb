#pragma once
// The pass-through worker (mode 1, authentication port): a PAP logon is
// verified by the proxy service first, exactly as RadiusWorker does, and only
// then forwarded to modePTHost:modePTPort with the client's Identifier and
// Request Authenticator, the password hidden anew and a fresh
// Message-Authenticator; the upstream server's answer goes back unchanged, so
// the upstream server makes the final decision. Anything but a verified PAP
// logon is rejected after the reject delay with nothing sent upstream.
//
// Admission as RadiusWorker: only Access-Request, a Message-Authenticator
// verified when present and required when requireMessageAuthenticator is set.
// A retransmission is answered from the listener's duplicate cache with the
// answer the first copy got (the upstream server's or the reject), and not at
// all while the first copy is verified or waits for the upstream server.
#include <chrono>
#include <optional>

#include "radiusgw/RadiusDuplicateGuard.h"
#include "radiusgw/RadiusListener.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusRelay.h"
#include "radiusgw/RadiusWorker.h"

namespace asx {

class RadiusWorkerPT {
 public:
  // verifier: none for the proxy service the configuration names.
  explicit RadiusWorkerPT(RadiusRequest request, RadiusWorker::Verifier verifier = {});
  // The thread body; never throws.
  void run();

  // The request that goes upstream for a verified logon: the client's
  // identifier and authenticator, its attributes in order without
  // User-Password and Message-Authenticator, then password hidden with the
  // secret, then a new Message-Authenticator. Throws RangeError for a
  // password above 128 octets.
  static NaxRadius::RadiusPacket forwardedRequest(const NaxRadius::RadiusPacket& request,
                                                  std::span<const uint8_t> password, const std::string& secret);

  std::chrono::milliseconds rejectDelay{500};
  std::chrono::milliseconds receiveTimeout = RadiusRelay::kReceiveTimeout;

 private:
  // False: the run ended early without an end line (no answer from upstream).
  bool handle();
  bool admit(const NaxRadius::RadiusPacket& packet) const;
  void sendReject(const NaxRadius::RadiusPacket& packet);

  RadiusRequest request_;
  RadiusWorker::Verifier verifier_;
  std::string client_;
  RadiusDuplicateGuard duplicate_;
};

}  // namespace asx
