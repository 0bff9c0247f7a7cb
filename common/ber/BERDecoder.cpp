#include "common/ber/BERDecoder.h"

#include "common/util/Error.h"
#include "common/ber/Asn1Util.h"

namespace asx {

uint32_t BERDecoder::getInt(std::string_view path) const {
  const Asn1Node* node = root_.GetDescendantNodeByPath(path);
  if (!node) return 0;
  const auto content = node->content();
  if (content.empty() || content.size() > 4) throw FormatError("not impl");
  uint32_t v = 0;
  for (uint8_t b : content) v = (v << 8) | b;
  return v;
}

bool BERDecoder::getBool(std::string_view path) const {
  const Asn1Node* node = root_.GetDescendantNodeByPath(path);
  if (!node) throw FormatError("No BER node at \"" + std::string(path) + "\"");
  if (node->content().size() != 1) throw FormatError("not impl");
  return node->content()[0] != 0;
}

std::string BERDecoder::getString(std::string_view path) const {
  const Asn1Node* node = root_.GetDescendantNodeByPath(path);
  if (!node) return "";
  std::string text;
  if (node->ChildNodeCount() == 0) {
    if (!Asn1Util::DecodeUtf8(node->content(), text)) return "";
  } else if (!Asn1Util::DecodeUtf8(node->Data(), text)) {
    return "";
  }
  return text;
}

}  // namespace asx
