#pragma once
// Stateless helpers of the BER codec (X.690): definite lengths, tag names and
// the byte texts of the log views.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

class Asn1Util {
 public:
  // Largest length the definite form of this codec writes (four length octets).
  static constexpr uint64_t kMaxLength = 0xFFFFFFFFu;

  // Appends the shortest definite length form of length to out and returns the
  // octets written (1 to 5). Throws RangeError above kMaxLength.
  static size_t DERLengthEncode(std::vector<uint8_t>& out, uint64_t length);
  // Octets of the shortest definite length form of length (1 to 5).
  static size_t DERLengthSize(uint64_t length);

  // Reads the length field at pos and moves pos past it. Returns the length;
  // -2 with indefinite set for the indefinite form (0x80); -1 for a length of
  // more than four significant octets, the reserved octet 0xFF or a field that
  // runs past the input. Never reads beyond in.
  static int64_t DerLengthDecode(std::span<const uint8_t> in, size_t& pos, bool& indefinite);

  // Octets needed for value: 0 for 0, up to 4.
  static int BytePrecision(uint32_t value);

  // "INTEGER", "APPLICATION (3)", "CONTEXT SPECIFIC (0)"...; the constructed
  // bit does not change the name.
  static std::string GetTagName(uint8_t tagByte);

  // Two upper-case hexadecimal digits per byte, no separators.
  static std::string ToHexString(std::span<const uint8_t> bytes);
  // Each non-zero byte as the character of that code (Latin-1, written as
  // UTF-8); zero bytes are dropped.
  static std::string BytesToString(std::span<const uint8_t> bytes);
  // Big-endian into 64 bits; longer input keeps its last eight bytes.
  static int64_t BytesToLong(std::span<const uint8_t> bytes);
  static std::string GenStr(size_t count, char c) { return std::string(count, c); }

  // Whether an attribute description names a password attribute whose values
  // logs never show (userPassword, unicodePwd, authPassword, their OID and
  // the Samba hashes), in any letter case and with or without options.
  static bool isPasswordAttribute(std::span<const uint8_t> name);
  static bool isPasswordAttribute(std::string_view name);

  // bytes as UTF-8 text in out, every invalid sequence replaced by U+FFFD.
  // Returns whether bytes were valid UTF-8 (no overlong forms, no surrogates).
  static bool DecodeUtf8(std::span<const uint8_t> bytes, std::string& out);
};

}  // namespace asx
