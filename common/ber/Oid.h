#pragma once
// Dotted texts of OBJECT IDENTIFIER and RELATIVE-OID contents (X.690 8.19, 8.20).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace asx {

class Oid {
 public:
  // Dotted text of the content octets of an OBJECT IDENTIFIER. The first
  // subidentifier holds two arcs (0.x and 1.x below 80, 2.x from 80 on); arcs
  // of any size are written in full. Throws FormatError
  // "Failed to decode OID value: " + the reason on empty or malformed content.
  static std::string Decode(std::span<const uint8_t> content);

  // Reads one base-128 subidentifier at pos into value and returns the octets
  // read, pos moved past them. Throws FormatError (the reason alone) when it
  // runs past the input, starts with the padding octet 0x80 or exceeds 64 bits.
  static size_t DecodeValue(std::span<const uint8_t> in, size_t& pos, uint64_t& value);
};

class RelativeOid {
 public:
  // Every subidentifier in base 128, joined by "."; errors as Oid::Decode.
  static std::string Decode(std::span<const uint8_t> content);
};

}  // namespace asx
