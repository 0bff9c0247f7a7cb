#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"

#include <charconv>
#include <vector>

#include "common/util/DateTime.h"
#include "common/util/Error.h"

namespace asx {

SessionTokenEngine::SessionTokenEngine(std::shared_ptr<const AesEncryptionService> service, uint32_t ttlSeconds,
                                       Clock clock)
    : service_(std::move(service)), ttl_(ttlSeconds), clock_(std::move(clock)) {
  if (!service_) throw ArgumentError("service");
  if (!clock_) clock_ = [] { return DateTime::utcNow().ticks(); };
}

std::string SessionTokenEngine::getSessionToken(const std::string& user, const std::string& workstation) const {
  return service_->EncryptString(user + ":" + workstation + ":" + std::to_string(clock_()));
}

SessionTokenEngine::VALIDATE_RESPONSE SessionTokenEngine::validateSessionToken(const std::string& user,
                                                                               const std::string& workstation,
                                                                               const std::string& token) const
    noexcept {
  try {
    const std::string text = service_->DecryptString(token);
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
      const size_t at = text.find(':', from);
      parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    if (parts.size() != 3) return VALIDATE_RESPONSE::FAILED_INVALID;
    if (parts[0] != user) return VALIDATE_RESPONSE::FAILED_USER;
    if (parts[1] != workstation) return VALIDATE_RESPONSE::FAILED_WKST;

    int64_t issued = 0;
    const std::string& t = parts[2];
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), issued);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || issued < 0 || issued > DateTime::kMaxTicks)
      return VALIDATE_RESPONSE::FAILED_CRYPT;
    const int64_t age = (clock_() - issued) / DateTime::kTicksPerSecond;
    return age >= static_cast<int64_t>(ttl_) ? VALIDATE_RESPONSE::EXPIRED : VALIDATE_RESPONSE::SUCCESS;
  } catch (...) {
    return VALIDATE_RESPONSE::FAILED_CRYPT;
  }
}

const char* SessionTokenEngine::toString(VALIDATE_RESPONSE r) {
  switch (r) {
    case VALIDATE_RESPONSE::SUCCESS: return "SUCCESS";
    case VALIDATE_RESPONSE::EXPIRED: return "EXPIRED";
    case VALIDATE_RESPONSE::FAILED: return "FAILED";
    case VALIDATE_RESPONSE::FAILED_CRYPT: return "FAILED_CRYPT";
    case VALIDATE_RESPONSE::FAILED_INVALID: return "FAILED_INVALID";
    case VALIDATE_RESPONSE::FAILED_USER: return "FAILED_USER";
    case VALIDATE_RESPONSE::FAILED_WKST: return "FAILED_WKST";
  }
  return "FAILED";
}

}  // namespace asx
