#pragma once
// The EAP-TTLS steps of the local worker (RFC 5281): the Start, the TLS
// server's first flight in fragments, the client's second flight, then an
// Access-Reject (the tunnelled phase is not served). Each call handles one
// Access-Request of the conversation and says how to answer it; the worker
// stores the entry (under its fresh State) before it sends a challenge.
#include <cstdint>
#include <string>
#include <vector>

#include "radiusgw/EAPMessage.h"
#include "radiusgw/RadiusAttribute.h"
#include "radiusgw/StateCacheEntry.h"

namespace asx {
class LogDispatcher;
}

namespace asx::NaxRadius {

class TtlsRelay {
 public:
  static constexpr size_t kFragment = 994;  // EAP data per fragment: 1004 octets with the header
  static constexpr size_t kMaxClientMessage = 16384;

  struct Settings {
    std::string p12File;
    std::string p12Password;
    size_t maxClientMessage = kMaxClientMessage;  // bound of a reassembled client message
    int64_t maxEngines = 1024;                    // engines alive in the process at once
  };

  struct Answer {
    enum class Kind { None, Challenge, Reject };
    Kind kind = Kind::None;
    std::vector<RadiusAttribute> attributes;  // a challenge's EAP-Message attributes and State
    std::vector<std::string> afterSend;       // level-7 lines for after the answer went out
  };

  // One EAP-TTLS Response of the conversation. Throws Error (no answer) when
  // the certificate cannot be loaded, the engine fails on the ClientHello or
  // writes no TLS record.
  static Answer handle(const EAPMessage& eap, NaxRadiusGateway::StateCacheEntryTTLS& entry, const Settings& settings,
                       const LogDispatcher& log);

  // The Start challenge: EAP-Request 21 with flags S and no data, identifier
  // + 1, a fresh State; state StartTls.
  static Answer startTls(NaxRadiusGateway::StateCacheEntryTTLS& entry);
  // The next fragment of the server flight (at most kFragment octets; L on
  // every one, M on all but the last), identifier + 1, a fresh State. After
  // the last the state is ChangeCipher, else ServerHello.
  static Answer sendServerHello(NaxRadiusGateway::StateCacheEntryTTLS& entry);
  // The engine's first flight rewrapped and logged ("Sending TLS handshake
  // packages: ..."); throws Error when it holds no TLS record.
  static std::vector<uint8_t> rewrapTlsServerHello(std::span<const uint8_t> output, const std::string& label,
                                                   const LogDispatcher& log);

 private:
  enum class Gathered { Whole, Acknowledge, Refuse };
  static Gathered gather(const EAPMessage& eap, NaxRadiusGateway::StateCacheEntryTTLS& entry, const Settings& settings,
                         const LogDispatcher& log, std::vector<uint8_t>& whole);
  static Answer clientHello(std::vector<uint8_t> data, NaxRadiusGateway::StateCacheEntryTTLS& entry,
                            const Settings& settings, const LogDispatcher& log);
  static Answer secondFlight(std::vector<uint8_t> data, NaxRadiusGateway::StateCacheEntryTTLS& entry,
                             const LogDispatcher& log);
  static Answer request(NaxRadiusGateway::StateCacheEntryTTLS& entry, uint8_t flags, std::vector<uint8_t> data);
};

}  // namespace asx::NaxRadius
