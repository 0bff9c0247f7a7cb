#pragma once
// Builders of the nodes of an outgoing BER message; each returns a new root
// node that the caller adds to its parent (Asn1Node::AddChild).
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/ber/Asn1Node.h"

namespace asx {

class BEREncoder {
 public:
  // 0x10, plus the constructed flag 0x20 when set (SEQUENCE is 0x30).
  static std::unique_ptr<Asn1Node> createSequence(bool constructed);
  // Constructed application tag 0x60 | tagNumber; RangeError above 30.
  static std::unique_ptr<Asn1Node> createApplication(uint8_t tagNumber);
  // INTEGER / ENUMERATED: the shortest non-negative two's-complement octets
  // (00 for 0, a leading 00 when the first octet's high bit is set).
  static std::unique_ptr<Asn1Node> createInt(uint32_t value);
  static std::unique_ptr<Asn1Node> createEnum(uint32_t value);
  // OCTET STRING (0x04) of the UTF-8 text, or of the bytes unchanged.
  static std::unique_ptr<Asn1Node> createOctetString(std::string_view text);
  static std::unique_ptr<Asn1Node> createBinary(std::span<const uint8_t> bytes);
  // Primitive context-specific 0x80 | tagNumber holding the UTF-8 text;
  // RangeError above 30.
  static std::unique_ptr<Asn1Node> createContextSpecific(std::string_view text, uint8_t tagNumber = 0);
};

}  // namespace asx
