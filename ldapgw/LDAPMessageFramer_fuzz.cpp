// Arbitrary bytes, cut into reads at the points the first bytes choose, given
// to the message framer of the relay. Whatever the cuts, the messages handed
// out followed by the bytes still held are the input unchanged, a message is
// only handed out whole, and what is held stays bounded.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/ber/Asn1Node.h"
#include "ldapgw/LDAPMessageFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cuts = data[0] % 8;
  if (size < 1 + cuts) return 0;
  std::span<const uint8_t> input(data + 1 + cuts, size - 1 - cuts);
  asx::LDAPMessageFramer framer;
  std::vector<uint8_t> out, message;
  size_t at = 0;
  for (size_t i = 0; i <= cuts && at <= input.size(); ++i) {
    const size_t len = i == cuts ? input.size() - at : std::min<size_t>(data[1 + i], input.size() - at);
    framer.append(input.subspan(at, len));
    at += len;
    try {
      while (framer.next(message)) {
        if (message.size() < 2 || message[0] != 0x30) std::abort();
        out.insert(out.end(), message.begin(), message.end());
      }
    } catch (const std::exception&) {
      // Cannot be framed: the rest is handed out unframed, as an opaque relay would pass it on.
      const std::vector<uint8_t> rest = framer.take();
      out.insert(out.end(), rest.begin(), rest.end());
      out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(at), input.end());
      if (out != std::vector<uint8_t>(input.begin(), input.end())) std::abort();
      return 0;
    }
    // One partial message at most: its header and a content within the codec's limit.
    if (framer.buffered() > asx::Asn1Limits::kLdapMessageContent + 6 + 255) std::abort();
  }
  const std::vector<uint8_t> rest = framer.take();
  out.insert(out.end(), rest.begin(), rest.end());
  if (out != std::vector<uint8_t>(input.begin(), input.end())) std::abort();
  return 0;
}
