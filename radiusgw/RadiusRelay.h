#pragma once
// The exchange of one datagram with the upstream RADIUS server (modes 1 and
// 2): a fresh UDP socket connected to modePTHost (resolved at each exchange),
// one datagram out, at most one answer back within the receive time-out,
// relayed unchanged to the client through the listener's socket. Also the
// body shared by the two direct relays.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "radiusgw/RadiusListener.h"

namespace asx {

class RadiusRelay {
 public:
  static constexpr std::chrono::milliseconds kReceiveTimeout{2000};

  // Sends out to modePTHost:port, relays the answer to the client (an
  // answer that does not parse is relayed too, after a level-3 line) and
  // returns its octets; beforeAnswering, when given, sees them just before
  // they are sent. No answer within timeout: "Receive
  // timeout" at level 1 and none; a receive that fails (a socket error):
  // "Receive failed" with its reason at level 1 and none. Throws Error when the
  // host does not resolve (a name gets timeout for its lookup too) or the
  // socket cannot be made, connected or written.
  static std::optional<std::vector<uint8_t>> exchange(const RadiusRequest& request, std::span<const uint8_t> out, uint32_t port,
                       std::chrono::milliseconds timeout,
      const std::function<void(std::span<const uint8_t>)>& beforeAnswering = {});

  // A direct relay of the request's datagram as received: start line, dump,
  // exchange with port, end line (none when no answer came). On the
  // authentication port with requireMessageAuthenticator set, a request
  // without a Message-Authenticator that verifies is not relayed. Never throws.
  static void relayDirect(const RadiusRequest& request, uint32_t port, const std::string& startText,
                          const std::string& endText, std::chrono::milliseconds timeout);

};

}  // namespace asx
