/*
 * Builds the semicolon-separated data texts of the client events.
 */
#include "proxy/request/ClientEvents.h"

#include <fmt/format.h>

namespace asx {

std::string ClientEvents::qotpData(int32_t timeoutMs, bool isEnrollment) {
  return fmt::format("{};{}", timeoutMs, isEnrollment ? "1" : "0");
}

std::string ClientEvents::fido2Data(int32_t timeoutMs, const std::string& challenge, bool isEnrollment,
                                    const std::string& id, const std::string& relyingPartyID,
                                    const std::string& suffix) {
  // No semicolon stands between relyingPartyID and suffix, so a suffix must bring its own
  // separator. The flag is True or False here, but 1 or 0 in qotpData.
  return fmt::format("{0};{1};{2};{3};{4}{5}", timeoutMs, challenge, isEnrollment ? "True" : "False", id,
                     relyingPartyID, suffix);
}

}  // namespace asx
