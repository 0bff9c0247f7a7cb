/*
 * Turns a group's policy text into fields, judges its deadlines and writes the fields back as
 * text. The constructor cuts the text at each ";", hands the entries to readEntry and lets
 * completeAndCheck judge the whole. Both report by throwing, and the constructor's catch turns
 * that into an emptied policy that demands a second factor. Fields hold text; numbers are made
 * only to check or compare. The deadline functions at the end work on such a text alone, without
 * an object.
 */
#include "common/store/AccountManagementConfigAttribute.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <vector>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"

namespace asx {

namespace {

// A signed 32-bit integer, white space around and a leading sign allowed.
std::optional<int32_t> parseInt32(std::string_view text) {
  // This test has to refuse whatever does not fit 32 bits: the outcome of from_chars is not looked
  // at, and on overflow it would leave v at 0, which reads as "not required".
  if (!StringHelper::isNumeric(text)) return std::nullopt;
  std::string t = StringHelper::trim(text);
  // from_chars accepts a minus but neither a plus nor leading blanks, so " +3600 " is cut down to
  // "3600" first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int32_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// substr shortens its count to what s has, so an s shorter than p gives false and does not throw.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

int64_t AccountManagementConfigAttribute::unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AccountManagementConfigAttribute::AccountManagementConfigAttribute() = default;

AccountManagementConfigAttribute::AccountManagementConfigAttribute(const std::optional<std::string>& prefix,
                                                                   const std::optional<std::string>& value,
                                                                   int64_t now)
    : valid(true) {
  if (prefix) accountMgmtPrefix = *prefix + "1:";
  // Only the bare prefix is compared here, and the two characters after it are skipped by
  // position; fromData insists on "1:".
  if (!prefix || !value || !startsWith(*value, *prefix)) {
    setEmpty();
    return;
  }
  // Set before parsing, so that a damaged value still counts as one that was read.
  empty = false;
  try {
    // With prefix "VAM" five characters are skipped. "VAM1" has four, so without the size test
    // substr would throw and the value would count as damaged.
    const std::string body = value->size() > prefix->size() + 2 ? value->substr(prefix->size() + 2) : "";
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find(';', start);
      if (end == std::string::npos) end = body.size();
      const std::string entry = body.substr(start, end - start);
      // This also ends the loop: the last entry has end == body.size(), so start becomes one more
      // than the size. An empty body makes one pass with an empty entry.
      start = end + 1;
      // Doubled and trailing ";" are tolerated; readEntry would refuse an empty entry.
      if (!entry.empty()) readEntry(entry, now);
    }
    // Must wait for the last entry, since entries may come in any order.
    completeAndCheck();
  } catch (const std::exception& e) {
    valid = false;
    setEmpty();
    error = e.what();
    // Must follow setEmpty, which puts "0" here and would waive the second factor.
    otpRequired = "3";
  }
}

// One flat case per entry name.
void AccountManagementConfigAttribute::readEntry(const std::string& entry, int64_t now) {
  // name includes its "=" and must be what entry begins with.
  auto valueOf = [&](std::string_view name) { return entry.substr(name.size()); };
  if (startsWith(entry, "MFAType=")) {
    const std::string v = valueOf("MFAType=");
    if (v != "totp" && v != "hotp" && v != "qotp" && v != "fido2") throw FormatError("Unknown MFA type: " + v);
    otpType = v;
  } else if (startsWith(entry, "OTPDigits=")) {
    const std::string v = valueOf("OTPDigits=");
    if (v != "6" && v != "7" && v != "8") throw FormatError("Unsupported OTP digits: " + v);
    otpDigits = v;
  } else if (startsWith(entry, "OTPAlgorithm=")) {
    const std::string v = valueOf("OTPAlgorithm=");
    if (v != "SHA1" && v != "SHA256" && v != "SHA512") throw FormatError("Unsupported OTP algorithm: " + v);
    otpAlgorithm = v;
  } else if (startsWith(entry, "OTPPeriod=")) {
    const std::string v = valueOf("OTPPeriod=");
    const auto p = parseInt32(v);
    if (!p || *p < 30 || *p > 240) throw FormatError("Unsupported OTP period: " + v);
    otpPeriod = v;
  } else if (startsWith(entry, "MFARequired=")) {
    const std::string v = valueOf("MFARequired=");
    if (v == "0" || v == "1" || v == "3") {
      otpRequired = v;
    } else {
      const auto p = parseInt32(v);
      if (!p) throw FormatError("Unsupported MFA required: " + v);
      // With now = 1700000000, the time 1700000009 leaves 9 seconds and is stored as "3", while
      // 1700000010 leaves 10 and is kept. A small number such as 2 is a time long past and becomes
      // "3" too.
      otpRequired = (*p - now < 10) ? "3" : v;
    }
  } else if (startsWith(entry, "MFAUpdate=")) {
    const std::string v = valueOf("MFAUpdate=");
    if (!parseInt32(v)) throw FormatError("Unsupported MFA update: " + v);
    otpUpdate = v;
  } else if (startsWith(entry, "ASPwd=")) {
    const std::string v = valueOf("ASPwd=");
    // Empty must pass, because getWriteBackValue writes "ASPwd=" with nothing behind it when asPwd
    // is unset.
    if (v != "0" && v != "1" && !v.empty()) {
      throw FormatError("Unsupported account session password (ASP) value: " + v);
    }
    asPwd = v;
  } else if (startsWith(entry, "FIDO2UseRK=")) {
    fido2UseRK = valueOf("FIDO2UseRK=");
  } else {
    // One unknown name refuses the whole policy, so a new entry needs its branch here before
    // anything writes it.
    throw FormatError("The account management config attribute contains unknown values!");
  }
}

void AccountManagementConfigAttribute::completeAndCheck() {
  if (otpUpdate.empty()) otpUpdate = "0";
  if (otpRequired.empty()) otpRequired = "0";
  if (otpType == "totp" || otpType == "qotp") {
    if (otpDigits.empty() || otpAlgorithm.empty() || otpPeriod.empty() || otpRequired.empty()) {
      throw FormatError("Not all required values are set for TOTP/QOTP!");
    }
  } else if (otpType == "hotp") {
    if (otpDigits.empty() || otpAlgorithm.empty() || otpRequired.empty()) {
      throw FormatError("Not all required values are set for HOTP!");
    }
  } else if (otpType == "fido2" && fido2UseRK.empty()) {
    fido2UseRK = "0";
  }
}

std::optional<AccountManagementConfigAttribute> AccountManagementConfigAttribute::fromData(
    const std::string& prefix, const std::optional<std::string>& text, int64_t now) {
  // None means there is no policy of this prefix; a damaged one still gives an object, with valid
  // false.
  if (!text || !startsWith(*text, prefix + "1:")) return std::nullopt;
  return AccountManagementConfigAttribute(prefix, text, now);
}

// Leaves valid, error, empty and accountMgmtPrefix alone; the constructor relies on this for the
// prefix and the empty flag it sets beforehand.
void AccountManagementConfigAttribute::setEmpty() {
  otpType.clear();
  otpDigits.clear();
  otpAlgorithm.clear();
  otpPeriod.clear();
  asPwd.clear();
  otpRequired = "0";
  otpUpdate = "0";
}

std::string AccountManagementConfigAttribute::getWriteBackValue() const {
  std::vector<std::string> entries;
  if (otpType == "totp" || otpType == "qotp" || otpType == "hotp") {
    entries = {"MFAType=" + otpType, "MFARequired=" + otpRequired, "MFAUpdate=" + otpUpdate, "OTPDigits=" + otpDigits,
               "OTPAlgorithm=" + otpAlgorithm};
    // A period read for hotp is dropped here, so it is gone after one round of reading and
    // writing.
    if (otpType != "hotp") entries.push_back("OTPPeriod=" + otpPeriod);
  } else if (otpType == "fido2") {
    entries = {"MFAType=" + otpType, "MFARequired=" + otpRequired, "MFAUpdate=" + otpUpdate,
               "FIDO2UseRK=" + fido2UseRK};
  } else {
    // Parsing fills otpRequired in, so it is empty only after default construction or when a
    // caller cleared it.
    if (otpRequired.empty()) return "";
    entries = {"MFARequired=" + otpRequired, "MFAUpdate=" + otpUpdate};
  }
  std::string out = accountMgmtPrefix;
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ";" : "") + entries[i];
  return out + ";ASPwd=" + asPwd;
}

void AccountManagementConfigAttribute::dump(const LogDispatcher& log) const {
  log.send(7,
           fmt::format("AMCA valid: {}, otpType: '{}', otpDigits: '{}', otpAlgorithm: '{}', otpPeriod: '{}', "
                       "otpRequired: '{}', otpUpdate: '{}', asPwd: '{}', fido2UseRK: '{}', accountMgmtPrefix: '{}', "
                       "error: '{}'",
                       valid ? "TRUE" : "FALSE", otpType, otpDigits, otpAlgorithm, otpPeriod, otpRequired, otpUpdate,
                       asPwd, fido2UseRK, accountMgmtPrefix, error),
           0, "shared/AccountManagementConfigAttribute", "dump", __LINE__);
}

void AccountManagementConfigAttribute::logIfInvalid(const LogDispatcher& log) const {
  if (!valid) ASX_LOG(log, 1, "The account management config attribute value is not valid: " + error);
}

std::string AccountManagementConfigAttribute::convertToClientValue(const std::string& value, int64_t now) {
  // One-character values such as "0", "1" and "3" are modes, not times, and pass unchanged. A
  // longer integer is a time: "12" is long past and gives "10".
  if (value.size() < 2) return value;
  const auto p = parseInt32(value);
  if (!p) return value;
  return std::to_string(std::max<int64_t>(10, *p - now));
}

bool AccountManagementConfigAttribute::isRequired(const std::optional<std::string>& value, int64_t now) {
  if (!value || value->empty()) return false;
  const auto p = parseInt32(*value);
  if (!p) return true;  // damaged: strict reading
  if (*p == 0 || *p == 1) return false;
  if (*p == 3) return true;
  // The same limit as in readEntry, checked again because a deadline that was kept at parsing
  // comes due as time passes.
  return *p - now <= 9;
}

}  // namespace asx
