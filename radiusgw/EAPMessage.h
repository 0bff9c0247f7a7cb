#pragma once
// An EAP packet (RFC 3748 section 4) with the EAP-TTLS/PEAP flags octet and
// TLS Message Length (RFC 5281 section 9.1), as carried in the EAP-Message
// attributes of a RADIUS packet (RFC 3579 section 3.1).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "radiusgw/RadiusAttribute.h"

namespace asx::NaxRadius {

class RadiusPacket;

class EAPMessage {
 public:
  enum class EAPCode : uint8_t { Request = 1, Response = 2, Success = 3, Failure = 4 };
  // PAP (256) is never sent: the type field is one octet.
  enum class EAPAuthType : int32_t {
    Identity = 1,
    NAK = 3,
    MD5_Challenge = 4,
    EAP_TTLS = 21,
    EAP_PEAP = 25,
    EAP_MSCHAP2 = 26,
    PAP = 256,
  };
  static constexpr uint8_t kFlagLength = 0x80;
  static constexpr uint8_t kFlagMoreFragments = 0x40;
  static constexpr uint8_t kFlagStart = 0x20;
  static constexpr size_t kMaxLength = 0xFFFF;

  // The values of all EAP-Message (79) attributes joined in list order and
  // parsed by fromBytes; none for fewer than 4 octets. Throws as fromBytes.
  static std::optional<EAPMessage> fromRadiusPacket(const RadiusPacket& packet);
  // None for fewer than 4 octets. Throws FormatError when a field that the
  // code and flags call for is missing, and "Invalid packet (1)!" when the
  // octets end before Length. Octets after Length are ignored; a Length not
  // above the header gives empty data.
  static std::optional<EAPMessage> fromBytes(std::span<const uint8_t> bytes);

  // The header: code, identifier, Length; the type for a Request or
  // Response; the flags for a Request or Response of type 21 or 25, and the
  // TLS Message Length when L is set.
  std::vector<uint8_t> toBytes() const;
  // Sets Length to the header's size plus the data's and returns both.
  // Throws RangeError when that exceeds 65535 octets.
  std::vector<uint8_t> toBytesWithData();
  // Consecutive EAP-Message attributes of 253 octets each, the last holding
  // the rest (none for no octets).
  static std::vector<RadiusAttribute> toRadiusAttributes(std::span<const uint8_t> eapBytes);

  // "LENGTH MORE_FRAGMENTS START VERSION n" for the bits set.
  std::string tlsFlagToString() const;
  // One line for the packet dump, e.g.
  // "EAP code Request (1) id 2 length 6 type EAP_TTLS (21) TlsFlags START ".
  std::string toString() const;

  uint8_t code = 0;
  uint8_t identifier = 0;
  int32_t length = 0;
  uint8_t type = 0;      // 0 for Success and Failure
  bool tlsForm = false;  // a parsed Request or Response of type 21 or 25
  uint8_t flags = 0;
  bool moreFragments = false;
  int32_t tlsMessageLength = 0;
  int32_t headerLength = 4;  // 4, 5, 6 or 10 as parsed
  std::vector<uint8_t> data;
};

}  // namespace asx::NaxRadius
