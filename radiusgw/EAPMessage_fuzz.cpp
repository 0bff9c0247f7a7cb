// Parsing any octets as an EAP message either gives a message, nothing (fewer
// than 4 octets) or a FormatError; a parsed message builds again to octets
// that parse to the same fields, and split into EAP-Message attributes they
// join to the same octets.
#include <cstdint>

#include "common/util/Error.h"
#include "radiusgw/EAPMessage.h"

using asx::NaxRadius::EAPMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  std::optional<EAPMessage> m;
  try {
    m = EAPMessage::fromBytes(d);
  } catch (const asx::FormatError&) {
    return 0;
  }
  if (!m) {
    if (size >= 4) __builtin_trap();
    return 0;
  }
  (void)m->toString();
  EAPMessage copy = *m;
  std::vector<uint8_t> bytes;
  try {
    bytes = copy.toBytesWithData();
  } catch (const asx::RangeError&) {
    return 0;  // more than 65535 octets cannot be built
  }
  const auto again = EAPMessage::fromBytes(bytes);
  if (!again || again->code != m->code || again->identifier != m->identifier || again->type != m->type ||
      again->flags != m->flags || again->tlsMessageLength != m->tlsMessageLength ||
      again->headerLength != m->headerLength || again->data != m->data ||
      again->length != static_cast<int32_t>(bytes.size()))
    __builtin_trap();
  std::vector<uint8_t> joined;
  for (const auto& a : EAPMessage::toRadiusAttributes(bytes)) {
    if (a.value().size() > 253 || a.value().empty()) __builtin_trap();
    joined.insert(joined.end(), a.value().begin(), a.value().end());
  }
  if (joined != bytes) __builtin_trap();
  return 0;
}
