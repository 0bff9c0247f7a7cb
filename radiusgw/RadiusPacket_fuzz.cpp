// Parsing any datagram never crashes and never throws; a valid packet keeps
// exactly the octets up to Length, builds again to the same octets, and its
// checks, password decoding, EAP parsing and dump all run to the end; the
// HMAC-MD5 of any key and text equals the one of OpenSSL's HMAC object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include <openssl/evp.h>
#include "radiusgw/EAPMessage.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/StateCache.h"
#include "radiusgw/Utils.h"

namespace {

using namespace asx;
using namespace asx::NaxRadius;

// Takes every line, so that the dump builds all its texts.
struct Discard : Log {
  Discard() { level = 7; }
  void send(int32_t, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    if (m.empty()) __builtin_trap();
  }
};

std::shared_ptr<LogDispatcher> makeLog() {
  auto log = std::make_shared<LogDispatcher>();
  log->addTarget(std::make_unique<Discard>());
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<LogDispatcher> log = makeLog();
  static NaxRadiusGateway::StateCache cache(log);
  const std::span<const uint8_t> d(data, size);
  // The packets' HMAC-MD5 agrees with OpenSSL's HMAC for any key and text:
  // the first octet cuts the input into the two.
  if (!d.empty()) {
    const std::span<const uint8_t> key = d.subspan(1, std::min<size_t>(d[0], d.size() - 1));
    const std::span<const uint8_t> text = d.subspan(1 + key.size());
    uint8_t expected[EVP_MAX_MD_SIZE];
    size_t n = 0;
    static const uint8_t kNone[1] = {0};
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.empty() ? kNone : key.data(), key.size(), text.data(),
                   text.size(), expected, sizeof expected, &n) ||
        n != 16)
      __builtin_trap();
    const Authenticator got = Utils::hmacMd5(key, {text.first(text.size() / 2), text.subspan(text.size() / 2)});
    if (!std::equal(got.begin(), got.end(), expected)) __builtin_trap();
  }
  const RadiusPacket p(d);
  if (p.attributes().size() > RadiusPacket::kMaxAttributes) __builtin_trap();
  if (!p.Valid()) return 0;

  if (p.encoded().size() != p.length() || !std::equal(p.encoded().begin(), p.encoded().end(), d.begin()))
    __builtin_trap();
  RadiusPacket rebuilt(p.code(), p.identifier());
  for (const auto& a : p.attributes()) rebuilt.SetAttribute(a);
  if (!std::equal(rebuilt.encoded().begin() + 20, rebuilt.encoded().end(), p.encoded().begin() + 20, p.encoded().end()))
    __builtin_trap();

  (void)p.verifyMessageAuthenticator("secret");
  (void)p.verifyMessageAuthenticator("secret", p.authenticator());
  (void)p.verifyResponseAuthenticator(p.authenticator(), "secret");
  (void)p.verifyAccountingRequestAuthenticator("secret");
  if (const auto* pw = p.getAttribute(RadiusAttributeType::USER_PASSWORD)) {
    const auto decoded = Utils::DecodePapPassword(pw->value(), p.authenticator(), "secret");
    if (decoded.size() != pw->value().size()) __builtin_trap();
    (void)Utils::papPasswordText(decoded);
  }
  (void)cache.getAndRemove(p.getState());
  try {
    (void)EAPMessage::fromRadiusPacket(p);
    p.dump(*log, "192.0.2.1:1812", std::chrono::system_clock::now(), true);
  } catch (const FormatError&) {
    // a malformed EAP message inside a valid packet
  }
  return 0;
}
