#pragma once
// Second-factor checks of one verification. Static members only: each works on
// the device object of the request that calls it and keeps no state, so
// concurrent requests need no lock here (see OtpUserLocks and TotpRingTable
// for what is shared between requests of one user).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/store/AccountManagementAttribute.h"
#include "common/log/Log.h"

namespace asx {

class APXConfig;
class APXWorker;
class ClientEvents;
class Fido2Verifier;
class WebService;
class WebServiceEC;

// What the second-factor checks use of the service besides the request.
struct OtpServices {
  std::shared_ptr<WebServiceEC> cloudKeys;  // both set only when the push of QOTP codes is set up
  std::shared_ptr<WebService> cloudClient;
  const Fido2Verifier* fido2 = nullptr;     // null: the build's own (Fido2Verifier::standard)
  // The settings of the push (address, domain, time-out); null: the request's.
  const APXConfig* defaultProfile = nullptr;
  // The request's end: a push never waits past it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class AccountMgmt {
 public:
  using Clock = std::chrono::system_clock;

  using Services = OtpServices;

  // Checks the user's second factor by the type of the enrolled device.
  //   type gate:  "totp", "hotp", "qotp", "fido2" need their enableMFA bit of
  //               config's logon policy, else -1 and message "MFA type <type>
  //               is not enabled!"; "morotp" is not supported (-1).
  //   codes:      validateOTP2 on the end of password; a "qotp" device called
  //               with deferred whose typed code fails fetches its code by a
  //               push: event 1 to the client, then the enciphered code from
  //               the cloud service, deciphered with the installation's keys
  //               and checked appended to password (with the pushed supplement
  //               on an enrolment). The cloud calls run on the caller's thread
  //               and end by the request's deadline and within
  //               MFAServiceTimeout - 2 seconds; one that does not answer gives
  //               -1 "The connection timed out.". No lock is held meanwhile. A pushed code that cannot be deciphered
  //               throws.
  //   fido2:      an event through events (a registration for isEnrollment,
  //               else an assertion) checked by the FIDO2 verifier against a
  //               new random challenge of this call only; a registration's
  //               credential text is kept with ";", "," and ":" (the
  //               separators of the stored value) as "_". The signature
  //               counter is kept in device.fido2SignCount: an enrolment
  //               stores the registration's, a sign-in must present a higher
  //               one (0 on both sides: a key without a counter) and stores
  //               it. The caller holds the user's OtpUserLocks guard from
  //               reading the device to storing it.
  // Returns the code length accepted (> 0), 0 for a verified FIDO2 answer,
  // -1 failed, -2 the user did not act in time, -3 the client's FIDO2 error;
  // message holds the reason of a gate, push or FIDO2 failure ("" after a
  // code check). A success stamps the device's status: "E" for an
  // enrolment, "L" for a sign-in. Throws what validateOTP2 throws for a
  // device it cannot read.
  static int validateOTP(const LogDispatcher& log, const std::string& sessionId,
                         AccountManagementAttribute::OTP& device, const std::string& user,
                         const std::string& workstation, const std::string& password, int64_t window,
                         const APXConfig& config, ClientEvents* events, std::string& message, bool isEnrollment,
                         bool deferred, const Services& services = {});

  // Not offered by this service: both throw Error("not impl").
  static std::string createSessionPassword(const LogDispatcher& log, bool flag, const std::string& password);
  static std::string createAuthSessionPassword(const LogDispatcher& log, bool flag, const std::string& password);

  // Most HOTP counter values tried by one check, whatever window is asked
  // for: one request's work stays bounded.
  static constexpr int64_t kMaxHotpWindow = 1000;

  // Whether the last device.digits characters of password are the current
  // code of the enrolled "totp", "qotp" or "hotp" device. Returns digits when
  // the code is accepted, -1 otherwise (one level-7 line, never the code).
  //   totp, qotp: key = Base32 secret + Base64 supplement (the given one, or
  //               device.secretSupplement when none or an empty one is given);
  //               steps of device.period seconds, one step either side of now.
  //               A qotp success stores the supplement used in the device.
  //               A code of a step that began before device.lastStep (a
  //               Unix second) is refused; an accepted one of a later step
  //               makes its start device.lastStep.
  //   hotp:       counters hotpCounter .. hotpCounter + window - 1; a success
  //               sets hotpCounter to the counter matched + 1. The caller holds
  //               the user's OtpUserLocks guard from reading the device to
  //               storing it, so that one code is accepted once.
  // A rejected code leaves the device unchanged. sessionId, user, workstation
  // and worker are not used. Throws FormatError or RangeError for digits,
  // period or hotpCounter that are not numbers in range, a missing secret, or
  // a secret or supplement that cannot be decoded (the texts of these errors
  // never hold secret bytes); Error "Unsuported token type" for other types.
  // device.lastStep (the start of the latest step accepted, in Unix
  // seconds) as a number, 0 when empty; throws RangeError or
  // FormatError for a damaged one.
  static uint64_t lastStep(const AccountManagementAttribute::OTP& device);

  static int validateOTP2(const LogDispatcher& log, const std::string& sessionId,
                          AccountManagementAttribute::OTP& device, const std::string& user,
                          const std::string& workstation, const std::string& password, int64_t window,
                          APXWorker* worker, const std::optional<std::string>& supplement,
                          Clock::time_point now = Clock::now());
};

}  // namespace asx
