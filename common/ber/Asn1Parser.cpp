#include "common/ber/Asn1Parser.h"

#include <algorithm>

#include "common/util/Error.h"

namespace asx {

Asn1Parser::Asn1Parser() : root_(std::make_unique<Asn1Node>()) {}

Asn1Parser::Asn1Parser(std::span<const uint8_t> bytes, size_t start, size_t count, const Asn1Limits& limits)
    : Asn1Parser() {
  if (start > bytes.size() || count > bytes.size() - start) throw RangeError("BER range outside the bytes");
  LoadData(bytes.subspan(start, count), limits);
}

void Asn1Parser::LoadData(std::span<const uint8_t> stream, const Asn1Limits& limits) {
  size_t position = 0;
  if (!root_->LoadData(stream, position, limits)) throw FormatError("Failed to load data.");
  raw_.assign(stream.begin(), stream.end());
}

std::string Asn1Parser::GetNodeTextHeader(int lineLength) {
  return "Offset| Len  |LenByte|\r\n======+======+=======+" +
         std::string(static_cast<size_t>(std::max(lineLength + 10, 0)), '=') + "\r\n";
}

std::string Asn1Parser::GetNodeText(const Asn1Node& node, int lineLength) {
  return GetNodeTextHeader(lineLength) + node.GetText(node, lineLength);
}

std::string Asn1Parser::ToString() const { return GetNodeText(*root_, 100); }

}  // namespace asx
