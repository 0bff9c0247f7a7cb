#pragma once
// Parses one whole BER message into a tree of Asn1Node, keeping the bytes read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ber/Asn1Node.h"

namespace asx {

class Asn1Parser {
 public:
  // An empty root node.
  Asn1Parser();
  // Parses bytes[start, start + count) at once; throws as LoadData, and
  // RangeError when the range lies outside bytes.
  Asn1Parser(std::span<const uint8_t> bytes, size_t start, size_t count, const Asn1Limits& limits = {});

  // Parses the element at the start of stream as the root node and keeps a copy
  // of stream. Throws FormatError("Failed to load data.") when it does not parse.
  void LoadData(std::span<const uint8_t> stream, const Asn1Limits& limits = {});

  Asn1Node& RootNode() { return *root_; }
  const Asn1Node& RootNode() const { return *root_; }
  const std::vector<uint8_t>& RawData() const { return raw_; }

  // "Offset| Len  |LenByte|" and the ruler line below it.
  static std::string GetNodeTextHeader(int lineLength);
  // Header and the text view of node's subtree (Asn1Node::GetText).
  static std::string GetNodeText(const Asn1Node& node, int lineLength);
  // GetNodeText of the root with lines of 100.
  std::string ToString() const;

 private:
  std::unique_ptr<Asn1Node> root_;
  std::vector<uint8_t> raw_;
};

}  // namespace asx
