#pragma once
// Trusted session tokens: after a complete logon a client gets a token that
// lets it skip the second factor until the token is ttl seconds old. The
// token enciphers "user:workstation:ticks" (ticks: 100 ns units of UTC since
// 0001-01-01) under the installation's AesEncryptionService key; nothing is
// stored, so a token stays valid across restarts until its age reaches ttl.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proxy/mfa/sessiontoken/AesEncryptionService.h"

namespace asx {

class SessionTokenEngine {
 public:
  enum class VALIDATE_RESPONSE : int32_t {
    SUCCESS = 0,
    EXPIRED = 1,
    FAILED = 2,  // not produced
    FAILED_CRYPT = 3,
    FAILED_INVALID = 4,
    FAILED_USER = 5,
    FAILED_WKST = 6,
  };
  // UTC ticks now; replaceable for tests.
  using Clock = std::function<int64_t()>;

  SessionTokenEngine(std::shared_ptr<const AesEncryptionService> service, uint32_t ttlSeconds, Clock clock = {});

  // Throws only when the crypto library fails.
  std::string getSessionToken(const std::string& user, const std::string& workstation) const;
  // Never throws: any decoding, MAC, deciphering or number failure is
  // FAILED_CRYPT. User and workstation compare exactly (case-sensitive); a
  // token from the future (clock moved back) is SUCCESS.
  VALIDATE_RESPONSE validateSessionToken(const std::string& user, const std::string& workstation,
                                         const std::string& token) const noexcept;

  uint32_t ttl() const { return ttl_; }
  // "SUCCESS", "EXPIRED", ... for the log.
  static const char* toString(VALIDATE_RESPONSE r);

 private:
  std::shared_ptr<const AesEncryptionService> service_;
  uint32_t ttl_;
  Clock clock_;
};

}  // namespace asx
