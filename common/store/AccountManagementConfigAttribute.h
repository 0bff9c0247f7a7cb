#pragma once
// The per-group second-factor policy ("amca"): prefix + "1:" followed by
// name=value entries separated by ";" (MFAType, OTPDigits, OTPAlgorithm,
// OTPPeriod, MFARequired, MFAUpdate, ASPwd, FIDO2UseRK).
//
// MFARequired / MFAUpdate: "0" and "1" require no second factor, "3" requires
// it, any other integer is a Unix time from which it is required (once no more
// than 9 seconds remain). Times are whole UTC seconds; each operation that
// compares with "now" also takes now explicitly, so callers and tests can fix
// the clock.
#include <cstdint>
#include <optional>
#include <string>

#include "common/log/Log.h"

namespace asx {

class AccountManagementConfigAttribute {
 public:
  // The current UTC time in whole seconds.
  static int64_t unixNow();

  // All fields empty, valid false, empty true.
  AccountManagementConfigAttribute();
  // Parses value; never throws. An absent prefix or value, or a value without
  // the prefix, gives an empty, valid policy. A value that cannot be read gives
  // valid false, error set, and the strictest policy: a second factor required
  // (otpRequired "3"), so a damaged value never lets a user in on the password
  // alone.
  AccountManagementConfigAttribute(const std::optional<std::string>& prefix, const std::optional<std::string>& value,
                                   int64_t now = unixNow());

  // A group value read from the directory: none unless text begins with
  // prefix + "1:"; otherwise the parsed attribute (possibly not valid).
  static std::optional<AccountManagementConfigAttribute> fromData(const std::string& prefix,
                                                                  const std::optional<std::string>& text,
                                                                  int64_t now = unixNow());

  // otpType, otpDigits, otpAlgorithm, otpPeriod, asPwd empty; otpRequired and
  // otpUpdate "0"; fido2UseRK unchanged.
  void setEmpty();
  // The written form: the entries of otpType in their fixed order, then
  // ";ASPwd=". Empty when there is no type and otpRequired is empty.
  std::string getWriteBackValue() const;
  // One level-7 line with every field.
  void dump(const LogDispatcher& log) const;
  // Logs a value that could not be read at level 1; nothing when valid.
  void logIfInvalid(const LogDispatcher& log) const;

  // For an integer value of at least two characters: the seconds from now to
  // that Unix time, at least 10; any other value unchanged.
  static std::string convertToClientValue(const std::string& value, int64_t now = unixNow());
  // False for an absent or empty value, "0" and "1"; true for "3" and for a
  // deadline no more than 9 seconds ahead. A present value that is not an
  // integer counts as required: the strict reading of a damaged value.
  static bool isRequired(const std::optional<std::string>& value, int64_t now = unixNow());

  std::string accountMgmtPrefix;  // prefix + "1:"
  std::string otpType, otpDigits, otpAlgorithm, otpPeriod, otpRequired, otpUpdate, asPwd, fido2UseRK;
  std::string error;
  bool valid = false;
  bool empty = true;  // no value of this prefix was read

 private:
  // Takes one "name=value" entry; throws FormatError for a name or value it does not know.
  void readEntry(const std::string& entry, int64_t now);
  // Gives the absent times their default and checks that the type has what it needs.
  void completeAndCheck();
};

}  // namespace asx
