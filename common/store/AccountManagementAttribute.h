#pragma once
// The per-user account-management value ("ama"): prefix + "1:" + ASP + ":" +
// OTP + ":" + Status. It carries the account-session-password flag, the one
// enrolled authenticator device with its secret and state, and the outcome of
// the last verification. The text is shared data between both programs and the
// directory, so it is read and written exactly as stored.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/Log.h"

namespace asx {

class AccountManagementConfigAttribute;

class AccountManagementAttribute {
 public:
  struct ASP {
    int32_t value = 0;  // 1 for "A1"
    // "" and "A0" give 0, "A1" gives 1; anything else throws FormatError.
    static ASP fromData(std::string_view text);
    static std::string toData(const ASP& asp);  // "A1" or "A0"
  };

  struct OTP {
    std::string userName, type, digits, algorithm, period, totpReserved, hotpCounter, secret, secretSupplement,
        morotpData1, morotpData2, morotpData3, fido2UserId, fido2CredentialId, fido2PubKey, fido2ResidentKey,
        fido2CredentialText, fido2UserSecret, statusCode, statusTime, statusDetail;
    // The last signature counter of an enrolled "fido2" device, in decimal:
    // a ninth field, written only when set. Entries without it (older ones,
    // and keys that keep no counter) mean 0.
    std::string fido2SignCount;
    // The guard against guessed and replayed codes, in decimal, as further
    // fields of the device status (readers that know three fields ignore
    // them): the consecutive wrong codes, the Unix second until which every
    // code is refused, and the start (Unix second) of the latest TOTP step
    // accepted. Written only when
    // one is set; empty means 0.
    std::string failedCodes, lockedUntil, lastStep;

    // "" or "M" give no device; throws FormatError for a text it cannot read.
    static OTP fromData(std::string_view text);
    // "M" + the fields of the device type, then "," + status when statusCode is set.
    static std::string toData(const OTP& otp);
    // Removes the device and its status.
    void setEmpty();
    // statusDetail = detail, statusTime = getUTCTime(), statusCode = code.
    void setStatus(const std::string& detail, const std::string& code);
  };

  struct Status {
    std::string result, time, detail;
    // "" gives an empty status; throws FormatError for a text it cannot read.
    static Status fromData(std::string_view text);
    // "" when result is empty, else "S" + result + ";" + time + ";" + detail.
    static std::string toData(const Status& status);
    // The text without ";", ",", ":", "/" and "|"; "" for none.
    static std::string cleanStaus(const std::optional<std::string>& text);
  };

  // An empty, valid attribute.
  explicit AccountManagementAttribute(const std::string& prefix);
  // Parses value; never throws. A value that is absent or lacks the prefix
  // gives an empty, valid attribute; a damaged one an empty attribute with
  // valid false and error set.
  AccountManagementAttribute(const std::string& prefix, const std::optional<std::string>& value);

  // Replaces asp, otp and status by empty ones; the read texts stay.
  void setEmpty();
  // valuePrefix + ASP + ":" + OTP + ":" + Status; with test, ":TEST" and a
  // new random GUID are appended.
  std::string getWriteBackValue(bool test) const;
  // True when a part, written again, differs from the text it was read from.
  // Always false for a value that could not be read: writing it back would
  // replace the stored device by no device at all.
  bool hasChanged() const;
  // Logs a value that could not be read at level 1; nothing when valid.
  void logIfInvalid(const LogDispatcher& log) const;

  // The display form "yyyy.MM.dd HH:mm:ss" of a stored time yyyyMMddHHmmss;
  // "" unless the text has exactly 14 characters (which need not be digits).
  // Characters are code points, so a multi-byte one is never cut.
  static std::string formatTime(const std::optional<std::string>& time);
  // The current UTC time as yyyyMMddHHmmss.
  static std::string getUTCTime();
  static std::string getUTCTime(std::chrono::system_clock::time_point now);
  // An attribute whose OTP part is "M" + deviceText, parsed like a read value.
  static AccountManagementAttribute initWithOTPOnly(const std::string& prefix, const std::string& deviceText);
  // 1 when the enrolled device no longer matches the group policy, else 0.
  int diffFromAMCA(const AccountManagementConfigAttribute& amca) const;

  std::string aspText, otpText, statusText;  // the parts exactly as read
  std::string error;                         // why the value could not be read
  std::string valuePrefix;                   // prefix + "1:"
  ASP asp;
  Status status;
  OTP otp;
  bool valid = true;
};

}  // namespace asx
