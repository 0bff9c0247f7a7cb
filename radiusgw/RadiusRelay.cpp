#include "radiusgw/RadiusRelay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/tls/TcpSocket.h"
#include "common/tls/NameResolver.h"
#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusPacket.h"

namespace asx {

using namespace NaxRadius;
using NaxRadiusGateway::Config;

namespace {

// The upstream server's first IPv4 address, looked up within the request's
// time: a resolver that does not answer must not hold the request's thread
// for as long as the system's resolver settings allow.
sockaddr_in resolve(const std::string& host, uint32_t port, std::chrono::milliseconds within) {
  try {
    return NameResolver::resolveIPv4(host, static_cast<uint16_t>(port), NameResolver::Clock::now() + within);
  } catch (const ResolveError& e) {
    throw Error(fmt::format("Resolving {} failed: {}", host, e.what()));
  }
}

// A parsed dump of what passes; a fault here never stops the relay.
void dumpPassing(const RadiusRequest& request, std::span<const uint8_t> bytes, const std::string& peer) {
  const LogDispatcher& log = *request.log;
  try {
    RadiusPacket p(bytes);
    if (!p.Valid()) {
      ASX_LOG(log, 3, "The received packet is not valid!");
      return;
    }
    p.dump(log, peer, request.arrival, request.config->log.logMask & Config::URGENCY_EXT_RADIUS_ATTRS);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Worker dump");
  }
}

// The authentication relay asks what the local worker asks of a request when
// requireMessageAuthenticator is set: a Message-Authenticator that verifies.
// Without it a sender lacking the secret still reaches the upstream server's
// account lock-out through the gateway.
bool admitted(const RadiusRequest& request, const RadiusPacket& parsed, const std::string& client) {
  const Config& cfg = *request.config;
  if (!request.auth || cfg.requireMessageAuthenticator == 0) return true;
  if (!parsed.hasMessageAuthenticator()) {
    ASX_LOG(*request.log, 3, "Request without a Message-Authenticator from " + client + " discarded");
    return false;
  }
  if (!parsed.verifyMessageAuthenticator(cfg.sharedSecret)) {
    ASX_LOG(*request.log, 3, "Message-Authenticator of the request from " + client + " does not match: discarded");
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> RadiusRelay::exchange(const RadiusRequest& request, std::span<const uint8_t> out, uint32_t port,
                           std::chrono::milliseconds timeout,
                           const std::function<void(std::span<const uint8_t>)>& beforeAnswering) {
  const LogDispatcher& log = *request.log;
  const Config& cfg = *request.config;
  const sockaddr_in upstream = resolve(cfg.modePTHost, port, timeout);
  const std::string upstreamText = TcpSocket::endpointText(upstream);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw Error(fmt::format("socket: {}", std::strerror(errno)));
  // Connected: the kernel drops datagrams from any other source.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0)
    throw Error(fmt::format("connect {}: {}", upstreamText, std::strerror(errno)));
  if (::send(fd.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
    throw Error(fmt::format("send {}: {}", upstreamText, std::strerror(errno)));

  pollfd p{fd.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0) {
    ASX_LOG(log, 1, "Receive timeout");
    return std::nullopt;
  }
  std::vector<uint8_t> answer(RadiusPacket::kMaxLength + 1);
  const ssize_t n = ready > 0 ? ::recv(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT) : -1;
  if (n < 0) {
    // For instance the ICMP error of a closed port, reported on the connected socket.
    ASX_LOG_EXC(log, Error(fmt::format("{} from {}: {}", ready > 0 ? "recv" : "poll", upstreamText, std::strerror(errno))),
                "Receive failed");
    return std::nullopt;
  }
  answer.resize(static_cast<size_t>(n));
  if (cfg.log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS) BH::hexToLog(&log, answer, "F->C " + upstreamText, 64);
  dumpPassing(request, answer, upstreamText);
  const std::string client = TcpSocket::endpointText(request.client);
  if (beforeAnswering) beforeAnswering(answer);
  if (::sendto(request.socket->get(), answer.data(), answer.size(), 0,
               reinterpret_cast<const sockaddr*>(&request.client), sizeof request.client) < 0)
    throw Error(fmt::format("sendto {}: {}", client, std::strerror(errno)));
  return answer;
}

void RadiusRelay::relayDirect(const RadiusRequest& request, uint32_t port, const std::string& startText,
                              const std::string& endText, std::chrono::milliseconds timeout) {
  const LogDispatcher& log = *request.log;
  const std::string client = TcpSocket::endpointText(request.client);
  try {
    ASX_LOG(log, 7, startText + client);
    if (request.config->log.logMask & Config::URGENCY_EXT_RADIUS_PACKETS)
      BH::hexToLog(&log, request.datagram, "C->F " + client, 64);
    RadiusPacket parsed(request.datagram);
    // Forwarding only what parses keeps the upstream server from being a
    // target for arbitrary octets sent in the gateway's name.
    if (!parsed.Valid()) {
      ASX_LOG(log, 3, "The received packet is not valid!");
      ASX_LOG(log, 7, endText + client);
      return;
    }
    dumpPassing(request, request.datagram, client);
    if (!admitted(request, parsed, client)) {
      ASX_LOG(log, 7, endText + client);
      return;
    }
    if (!exchange(request, request.datagram, port, timeout)) return;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Worker");
  } catch (...) {
    ASX_LOG(log, 1, "Worker: unknown error");
  }
  ASX_LOG(log, 7, endText + client);
}

}  // namespace asx
