#pragma once
// Reads values out of a parsed message by paths of child indexes ("/1/0").
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ber/Asn1Node.h"

namespace asx {

class BERDecoder {
 public:
  // The tree must outlive the decoder.
  explicit BERDecoder(const Asn1Node& root) : root_(root) {}

  // The content as an unsigned big-endian integer of 1 to 4 octets; 0 when
  // there is no node at the path. Throws FormatError("not impl") for any other
  // content length.
  uint32_t getInt(std::string_view path) const;
  // True when the single content octet is not 0. Throws FormatError("not
  // impl") for another content length, FormatError when there is no node.
  bool getBool(std::string_view path) const;
  // Data() of the node as UTF-8; "" when there is no node or it is not UTF-8.
  std::string getString(std::string_view path) const;

 private:
  const Asn1Node& root_;
};

}  // namespace asx
