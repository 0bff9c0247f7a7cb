// A presented token is outside input: checking any text never throws and
// gives one of the defined outcomes; any text enciphered under the key and
// checked likewise exercises the token-text parser behind the MAC.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"

namespace {

constexpr int64_t kNow = 638'000'000'000'000'000;

const std::shared_ptr<const asx::AesEncryptionService>& key() {
  static const auto k = std::make_shared<const asx::AesEncryptionService>();
  return k;
}

const asx::SessionTokenEngine& engine() {
  static const asx::SessionTokenEngine e(key(), 3600, [] { return kNow; });
  return e;
}

void check(asx::SessionTokenEngine::VALIDATE_RESPONSE r) {
  const int v = static_cast<int>(r);
  if (v < 0 || v > 6 || v == 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check(engine().validateSessionToken("user1", "WS1", text));
  } else {
    const auto r = engine().validateSessionToken("user1", "WS1", key()->EncryptString(text));
    check(r);
    // A leading byte-order mark is dropped before the text is read.
    const size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    const bool owner = text.compare(start, 10, "user1:WS1:") == 0;
    if (!owner && r != asx::SessionTokenEngine::VALIDATE_RESPONSE::FAILED_USER &&
        r != asx::SessionTokenEngine::VALIDATE_RESPONSE::FAILED_INVALID &&
        r != asx::SessionTokenEngine::VALIDATE_RESPONSE::FAILED_WKST)
      std::abort();  // only the right user and workstation get further
  }
  return 0;
}
