/*
 * Feeds hand-built authenticator data to FIDO2AuthData::CheckWellFormed and compares the outcome
 * with a table. authData() puts the fixed fields in front and attested() adds a credential header,
 * so a case can be written as the bytes behind them.
 */
#include "proxy/mfa/fido2/FIDO2AuthData.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

// Fixed fields with the given flags, then the bytes behind them.
std::vector<uint8_t> authData(uint8_t flags, std::vector<uint8_t> rest) {
  // 32 + 1 + 4 = 37 bytes, the length CheckWellFormed skips; the flags must land at index 32.
  std::vector<uint8_t> d(32, 0xaa);
  d.push_back(flags);
  d.insert(d.end(), {0, 0, 0, 1});
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

// Attested-credential header: AAGUID, credential ID length 2, the ID.
std::vector<uint8_t> attested(std::vector<uint8_t> cbor) {
  // The length 2 sits at offsets 16 and 17 of this block, so the CBOR starts 20 bytes in, at 57 of
  // the whole data.
  std::vector<uint8_t> d(16, 0);
  d.insert(d.end(), {0x00, 0x02, 0x11, 0x22});
  d.insert(d.end(), cbor.begin(), cbor.end());
  return d;
}

TEST(FIDO2AuthDataTest, AcceptsWellFormedDataAndRefusesLyingHeaders) {
  // 0xa3 opens a map of three pairs, which the walker reads as six items, the last a two-byte
  // string.
  const std::vector<uint8_t> coseKey{0xa3, 0x01, 0x02, 0x03, 0x26, 0x21, 0x42, 0x01, 0x02};
  const std::vector<uint8_t> hmacExt{0xa1, 0x6b, 'h', 'm', 'a', 'c', '-', 's', 'e', 'c', 'r', 'e', 't', 0xf5};
  // In the "too deep" case the twelve bytes are nested one-element arrays; the tenth is entered at
  // depth 9, above kMaxDepth, and throws.
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    bool ok;
  } cases[] = {
      {"plain assertion data", authData(0x01, {}), true},
      {"shorter than the fixed fields", std::vector<uint8_t>(10, 0), true},
      {"attested key", authData(0x41, attested(coseKey)), true},
      {"attested key and extensions", authData(0xc1, [&] {
         auto v = attested(coseKey);
         v.insert(v.end(), hmacExt.begin(), hmacExt.end());
         return v;
       }()), true},
      {"extensions only", authData(0x81, hmacExt), true},
      {"array of 2^32 elements", authData(0x81, {0x9b, 0, 0, 0, 1, 0, 0, 0, 0}), false},
      {"map of 2^28 pairs", authData(0x41, attested({0xba, 0x10, 0, 0, 0})), false},
      {"byte string longer than the data", authData(0x81, {0x5a, 0, 0, 1, 0, 1, 2}), false},
      {"indefinite-length array", authData(0x81, {0x9f, 0x01, 0xff}), false},
      {"reserved argument", authData(0x81, {0x1c}), false},
      {"truncated argument", authData(0x81, {0x19, 0x01}), false},
      {"too deep", authData(0x81, std::vector<uint8_t>(12, 0x81)), false},
      {"credential ID beyond the data", authData(0x41, std::vector<uint8_t>{0, 0, 0}), false},
      {"trailing byte string header", authData(0x41, [&] {
         // The key itself ends cleanly; the extra 0x41 then announces one byte where none is left.
         auto v = attested(coseKey);
         v.push_back(0x41);
         return v;
       }()), false},
  };
  for (const Case& k : cases) {
    if (k.ok) {
      EXPECT_NO_THROW(FIDO2AuthData::CheckWellFormed(k.raw)) << k.name;
    } else {
      // EXPECT_THROW would not look at the message, so the exception is caught by hand.
      try {
        FIDO2AuthData::CheckWellFormed(k.raw);
        ADD_FAILURE() << k.name << " was accepted";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "FIDO2 authenticator data malformed") << k.name;
      }
    }
  }
}

}  // namespace
}  // namespace asx
