#include "radiusgw/RadiusWorkerAcct.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/tls/TcpSocket.h"
#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusWorker.h"

namespace asx {

using namespace NaxRadius;
using NaxRadiusGateway::Config;

void RadiusWorkerAcct::run() {
  const LogDispatcher& log = *request_.log;
  ASX_LOG(log, 7, "RadiusWorkerAcct started for client " + TcpSocket::endpointText(request_.client));
  try {
    handle();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Worker");
  }
  ASX_LOG(log, 7, "RadiusWorker done for client " + TcpSocket::endpointText(request_.client));
}

void RadiusWorkerAcct::handle() {
  const LogDispatcher& log = *request_.log;
  const Config& cfg = *request_.config;
  const std::string client = TcpSocket::endpointText(request_.client);
  if (cfg.log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS) BH::hexToLog(&log, request_.datagram, "From " + client, 64);
  RadiusPacket request(request_.datagram);
  if (!request.Valid()) {
    ASX_LOG(log, 3, "The received packet is not valid!");
    return;
  }
  request.dump(log, client, request_.arrival, cfg.log.logMask & Config::URGENCY_EXT_RADIUS_ATTRS);
  // Acknowledging what a client without the secret sent would let it fill the NAS's view: refuse it.
  if (request.code() != RadiusCode::ACCOUNTING_REQUEST || !request.verifyAccountingRequestAuthenticator(cfg.sharedSecret)) {
    ASX_LOG(log, 3, "Accounting packet from " + client + " discarded: not an Accounting-Request with a valid authenticator");
    return;
  }
  RadiusPacket answer(RadiusCode::ACCOUNTING_RESPONSE, request.identifier());
  // RFC 2866 section 4.2: the Proxy-States come back as they came.
  RadiusWorker::copyProxyStates(request, answer);
  answer.SetAuthenticator(cfg.sharedSecret, request.authenticator());
  answer.dump(log, client, request_.arrival, cfg.log.logMask & Config::URGENCY_EXT_RADIUS_ATTRS);
  const auto out = answer.encoded();
  if (cfg.log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS) BH::hexToLog(&log, out, "To " + client, 64);
  if (::sendto(request_.socket->get(), out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&request_.client),
               sizeof request_.client) < 0)
    throw Error(fmt::format("sendto {}: {}", client, std::strerror(errno)));
}

}  // namespace asx
