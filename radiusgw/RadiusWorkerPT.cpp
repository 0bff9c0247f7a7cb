#include "radiusgw/RadiusWorkerPT.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/tls/TcpSocket.h"
#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/Utils.h"

namespace asx {

using namespace NaxRadius;
using NaxRadiusGateway::Config;

RadiusWorkerPT::RadiusWorkerPT(RadiusRequest request, RadiusWorker::Verifier verifier)
    : request_(std::move(request)),
      verifier_(verifier ? std::move(verifier) : RadiusWorker::Verifier(&RadiusWorker::verifyAtProxy)),
      client_(TcpSocket::endpointText(request_.client)) {}

void RadiusWorkerPT::run() {
  const LogDispatcher& log = *request_.log;
  ASX_LOG(log, 7, "RadiusWorkerPT started for client " + client_);
  bool ended = true;
  try {
    ended = handle();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Worker dump");
  } catch (...) {
    ASX_LOG(log, 1, "Worker dump: unknown error");
  }
  // A request that got no answer is handled anew when it comes again.
  duplicate_.end();
  if (!ended) return;
  ASX_LOG(log, 7, "RadiusWorker done for client " + client_);
}

bool RadiusWorkerPT::handle() {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  if (cfg.log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS)
    BH::hexToLog(&log, request_.datagram, "C->F " + client_, 64);
  RadiusPacket packet(request_.datagram);
  if (!packet.Valid()) {
    ASX_LOG(log, 3, "The received packet is not valid!");
    return true;
  }
  packet.dump(log, client_, request_.arrival, cfg.log.logMask & Config::URGENCY_EXT_RADIUS_ATTRS);
  if (!admit(packet)) return true;
  // A retransmission must not be verified again (a one-time code is spent
  // once) nor sent upstream a second time.
  if (duplicate_.retransmission(request_, packet, client_)) return true;
  if (!packet.getAttribute(RadiusAttributeType::USER_PASSWORD) || !(cfg.authEnabled & Config::PAP)) {
    ASX_LOG(log, 3, "Only auth type PAP is valid in passthrough mode!");
    sendReject(packet);
    return true;
  }
  std::optional<SyncClientResponse> verdict = RadiusWorker::verifyPap(request_, packet, verifier_);
  if (!verdict) {
    sendReject(packet);
    return true;
  }
  // The proxy service may hand back the password the upstream server knows.
  std::vector<uint8_t> password;
  if (verdict->userData && verdict->userData->returnedPassword && !verdict->userData->returnedPassword->empty()) {
    const std::string& p = *verdict->userData->returnedPassword;
    password.assign(p.begin(), p.end());
  } else {
    const RadiusAttribute* hidden = packet.getAttribute(RadiusAttributeType::USER_PASSWORD);
    password = RadiusWorker::DecodePapPassword(hidden->value(), packet.authenticator(), cfg.sharedSecret);
    // The padding is not part of the password; its octets are forwarded as typed.
    while (!password.empty() && password.back() == 0) password.pop_back();
  }
  ASX_LOG(log, 7, fmt::format("Ambrel Proxy authentication success, forwarding packet to RADIUS server: {}:{}",
                              cfg.modePTHost, cfg.modePTPort));
  const RadiusPacket forwarded = forwardedRequest(packet, password, cfg.sharedSecret);
  std::fill(password.begin(), password.end(), 0);
  const std::optional<std::vector<uint8_t>> answer =
      RadiusRelay::exchange(request_, forwarded.encoded(), cfg.modePTPort, receiveTimeout,
                            // Kept before it leaves: a retransmission sent as soon as it arrives must find it.
                            [this](std::span<const uint8_t> a) { duplicate_.answered(a); });
  return answer.has_value();
}

bool RadiusWorkerPT::admit(const RadiusPacket& packet) const {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  if (packet.code() != RadiusCode::ACCESS_REQUEST) {
    ASX_LOG(log, 3, fmt::format("Packet of code {} from {} on the authentication port discarded",
                                codeName(packet.code()), client_));
    return false;
  }
  if (packet.hasMessageAuthenticator()) {
    if (packet.verifyMessageAuthenticator(cfg.sharedSecret)) return true;
    ASX_LOG(log, 3, "Message-Authenticator of the request from " + client_ + " does not match: discarded");
    return false;
  }
  if (cfg.requireMessageAuthenticator != 0) {
    ASX_LOG(log, 3, "Request without a Message-Authenticator from " + client_ + " discarded");
    return false;
  }
  return true;
}

RadiusPacket RadiusWorkerPT::forwardedRequest(const RadiusPacket& request, std::span<const uint8_t> password,
                                              const std::string& secret) {
  RadiusPacket out(RadiusCode::ACCESS_REQUEST, request.identifier());
  out.SetAuthenticator(secret, request.authenticator());
  const std::vector<uint8_t> hidden = Utils::EncodePapPassword(password, request.authenticator(), secret);
  for (const RadiusAttribute& a : request.attributes()) {
    if (a.type() == RadiusAttributeType::USER_PASSWORD || a.type() == RadiusAttributeType::MESSAGE_AUTHENTICATOR)
      continue;
    out.SetAttribute(a);
  }
  out.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_PASSWORD, hidden));
  out.SetMessageAuthenticator(secret, std::nullopt);
  return out;
}

void RadiusWorkerPT::sendReject(const RadiusPacket& packet) {
  RadiusWorker::sendHeldBack(request_, packet, client_, duplicate_, rejectDelay);
}

}  // namespace asx
