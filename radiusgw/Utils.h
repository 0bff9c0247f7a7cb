#pragma once
// The digests of the RADIUS wire layer: Request and Response Authenticators
// (RFC 2865 section 3, RFC 2866 section 3), PAP password hiding (RFC 2865
// section 5.2), the CHAP digest of EAP-MD5 (RFC 1994) and HMAC-MD5 (RFC 3579).
// Any thread may call; the digests run on the thread's own contexts (HMAC-MD5
// through common/util/KeyedMac).
//
// The shared secret is used as its octets (UTF-8 as configured).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "radiusgw/RadiusTypes.h"

namespace asx::NaxRadius {

class Utils {
 public:
  static constexpr size_t kMaxPapPasswordLength = 128;

  // 16 octets from the cryptographic generator.
  static Authenticator AccessRequestAuthenticator();
  // MD5(packet with octets 4-19 replaced by requestAuthenticator, secret).
  // Throws ArgumentError for fewer than 20 octets.
  static Authenticator ResponseAuthenticator(std::span<const uint8_t> encoded,
                                             const Authenticator& requestAuthenticator, std::string_view secret);
  // MD5(packet with octets 4-19 zero, secret). Throws ArgumentError for fewer than 20 octets.
  static Authenticator AccountingRequestAuthenticator(std::span<const uint8_t> encoded, std::string_view secret);

  // The hidden User-Password value: the password padded with zero octets to
  // a multiple of 16 (one block when empty), each block XORed with
  // MD5(secret, previous hidden block or the authenticator). Throws
  // RangeError "the PAP password cannot be greater than 128 bytes..." above 128 octets.
  static std::vector<uint8_t> EncodePapPassword(std::span<const uint8_t> password,
                                                const Authenticator& requestAuthenticator, std::string_view secret);
  // The reverse: as long as the hidden value; octets after its last whole
  // block of 16 are left as received. The padding is kept (see papPasswordText).
  static std::vector<uint8_t> DecodePapPassword(std::span<const uint8_t> hidden,
                                                const Authenticator& requestAuthenticator, std::string_view secret);
  // A decoded password as text: the zero octets at its end cut, the rest as
  // UTF-8 (BH::toText), so that no octet of the password is replaced.
  static std::string papPasswordText(std::span<const uint8_t> decoded);

  // MD5(identifier, password, challenge).
  static Authenticator chapMD5(uint8_t identifier, std::span<const uint8_t> password,
                               std::span<const uint8_t> challenge);

  // MD5 and HMAC-MD5 over the parts in order, as if joined.
  static Authenticator md5(std::initializer_list<std::span<const uint8_t>> parts);
  // Both reuse the calling thread's digest context and allocate nothing.
  static Authenticator hmacMd5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
};

}  // namespace asx::NaxRadius
