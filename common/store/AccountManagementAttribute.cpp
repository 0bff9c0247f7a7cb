/*
 * Turns the stored text of one user's account management value into three structs and back. The
 * constructor splits the value at ":", keeps the raw parts, and hands each to the fromData of its
 * struct; getWriteBackValue joins the toData results again. hasChanged compares those results with
 * the kept raw parts, so the two directions must agree on the exact text. Parsing errors travel as
 * FormatError up to the constructor, which turns them into an empty attribute marked invalid. The
 * separators ":", "," and ";" nest and are not escaped, so field texts must not contain them.
 */
#include "common/store/AccountManagementAttribute.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>
#include <vector>

#include "common/store/AccountManagementConfigAttribute.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"

namespace asx {

namespace {

// Keeps empty fields and returns at least one element: "a;;b" gives "a", "", "b", and an empty
// text gives one empty string. Callers rely on this when they use element 0 unchecked.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t i = text.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
}

// Writes a separator even beside an empty field, because the readers identify fields by position
// alone.
std::string joinFields(std::initializer_list<const std::string*> fields) {
  std::string out;
  bool first = true;
  for (const std::string* f : fields) {
    if (!first) out += ';';
    first = false;
    out += *f;
  }
  return out;
}

std::string newGuid() {
  unsigned char b[16];
  // Stops with an error here, since the buffer is not initialised and must not be used unless it
  // was filled.
  if (RAND_bytes(b, sizeof b) != 1) throw Error("random generator failed");
  // Sets the marks of a random (version 4) UUID: the high half of byte 6 becomes 4, so 0xAB turns
  // into 0x4B, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace

// ---- ASP

AccountManagementAttribute::ASP AccountManagementAttribute::ASP::fromData(std::string_view text) {
  ASP a;
  if (text.empty() || text == "A0") return a;
  if (text == "A1") {
    a.value = 1;
    return a;
  }
  throw FormatError("Invalid data in Account Session Password field!");
}

std::string AccountManagementAttribute::ASP::toData(const ASP& asp) { return asp.value == 1 ? "A1" : "A0"; }

// ---- OTP

namespace {

using OTP = AccountManagementAttribute::OTP;

// The fields of each device type after user name and type; f has at least two.
void readHotp(OTP& o, const std::vector<std::string>& f) {
  // The order is user name, type, digits, algorithm, counter, secret; the size check must come
  // before the indexing. Further fields are ignored.
  if (f.size() < 6) throw FormatError("OTPValue is too short for type HOTP!");
  o.digits = f[2];
  o.algorithm = f[3];
  o.hotpCounter = f[4];
  o.secret = f[5];
}

void readTotpOrQotp(OTP& o, const std::vector<std::string>& f) {
  const size_t n = f.size();
  if (n < 7) {
    throw FormatError(o.type == "totp" ? "OTPValue is too short for type TOTP!" : "OTPValue is too short for type QOTP!");
  }
  o.digits = f[2];
  o.algorithm = f[3];
  o.period = f[4];
  o.totpReserved = f[5];
  o.secret = f[6];
  // A qotp entry with seven fields is accepted with an empty supplement; toData writes it back
  // with eight, so it then ends in ";".
  if (o.type == "qotp" && n == 8) o.secretSupplement = f[7];
}

void readMorotp(OTP& o, const std::vector<std::string>& f) {
  if (f.size() < 5) throw FormatError("OTPValue is too short for type MOROTP!");
  o.morotpData1 = f[2];
  o.morotpData2 = f[3];
  o.morotpData3 = f[4];
}

// Three fields: the resident-key flag alone; eight or nine: the whole device.
void readFido2(OTP& o, const std::vector<std::string>& f) {
  // An entry of just user name and type matches none of the branches and leaves the fido2 fields
  // empty.
  const size_t n = f.size();
  if (n == 3) {
    o.fido2ResidentKey = f[2];
  } else if (n >= 4 && n <= 7) {
    throw FormatError("OTPValue is too short for type FIDO2!");
  } else if (n >= 8) {
    o.fido2UserId = f[2];
    o.fido2CredentialId = f[3];
    o.fido2PubKey = f[4];
    o.fido2ResidentKey = f[5];
    o.fido2CredentialText = f[6];
    o.fido2UserSecret = f[7];
    if (n >= 9) o.fido2SignCount = f[8];
  }
}

void readDevice(OTP& o, const std::vector<std::string>& f) {
  if (f.size() < 2) throw FormatError("OTPValue is too short(2)!");
  o.userName = f[0];
  // Lower-casing lets "TOTP" be read as "totp". The type is also written back in lower case, so
  // such an entry counts as changed.
  o.type = StringHelper::toLower(f[1]);
  if (o.type == "hotp") readHotp(o, f);
  else if (o.type == "totp" || o.type == "qotp") readTotpOrQotp(o, f);
  else if (o.type == "morotp") readMorotp(o, f);
  else if (o.type == "fido2") readFido2(o, f);
  else throw FormatError("Unknown token type '" + o.type + "'!");
}

// A code device's length and hash must be ones the verifier supports.
void checkCodeSettings(const OTP& o) {
  // morotp and fido2 entries never fill digits, so they pass here. The comparisons below are
  // exact: "sha1" is refused.
  if (o.digits.empty()) return;
  if (o.digits != "6" && o.digits != "7" && o.digits != "8") {
    throw FormatError("Illegal OTP length! Only 6, 7 or 8 are supported.");
  }
  if (o.algorithm != "SHA1" && o.algorithm != "SHA256" && o.algorithm != "SHA512") {
    throw FormatError("Illegal OTP hash algorithm! Only SHA1, SHA256 and SHA512 are supported.");
  }
}

// The device status after the ",": taken only when it has at least three fields.
void readDeviceStatus(OTP& o, const std::string& piece) {
  const std::vector<std::string> s = split(piece, ';');
  // A shorter status is dropped without an error. With "a;b;c;2" the first three fields are set,
  // failedCodes becomes "2", and the last two stay empty.
  if (s.size() <= 2) return;
  o.statusCode = s[0];
  o.statusTime = s[1];
  o.statusDetail = s[2];
  if (s.size() > 3) o.failedCodes = s[3];
  if (s.size() > 4) o.lockedUntil = s[4];
  if (s.size() > 5) o.lastStep = s[5];
}

}  // namespace

AccountManagementAttribute::OTP AccountManagementAttribute::OTP::fromData(std::string_view text) {
  OTP o;
  if (text.empty()) return o;
  if (text[0] != 'M') throw FormatError("MFADevice has an illegal start");
  const std::string_view rest = text.substr(1);
  if (rest.empty()) return o;
  // The comma is split first, since both the device and its status use ";" inside. Pieces after
  // the second are ignored.
  const std::vector<std::string> pieces = split(rest, ',');
  readDevice(o, split(pieces[0], ';'));
  checkCodeSettings(o);
  if (pieces.size() > 1) readDeviceStatus(o, pieces[1]);
  return o;
}

std::string AccountManagementAttribute::OTP::toData(const OTP& o) {
  // Callers can set type directly, so it is normalised again here. A type that matches no branch,
  // such as the empty one, adds no device fields to the "M".
  const std::string type = StringHelper::toLower(o.type);
  std::string out = "M";
  if (type == "hotp") {
    out += joinFields({&o.userName, &type, &o.digits, &o.algorithm, &o.hotpCounter, &o.secret});
  } else if (type == "totp") {
    out += joinFields({&o.userName, &type, &o.digits, &o.algorithm, &o.period, &o.totpReserved, &o.secret});
  } else if (type == "qotp") {
    out += joinFields(
        {&o.userName, &type, &o.digits, &o.algorithm, &o.period, &o.totpReserved, &o.secret, &o.secretSupplement});
  } else if (type == "morotp") {
    out += joinFields({&o.userName, &type, &o.morotpData1, &o.morotpData2, &o.morotpData3});
  } else if (type == "fido2") {
    out += joinFields({&o.userName, &type, &o.fido2UserId, &o.fido2CredentialId, &o.fido2PubKey, &o.fido2ResidentKey,
                       &o.fido2CredentialText, &o.fido2UserSecret});
    // Appended only when set, so that an eight-field entry is written back unchanged and
    // hasChanged stays false for it.
    if (!o.fido2SignCount.empty()) out += ";" + o.fido2SignCount;
  }
  // The guard fields come after the three status fields, so one of them being set forces all six
  // out. With only failedCodes "2" the text is ",;;;2;;", which splits back into six fields with
  // "2" at index 3.
  const bool guard = !o.failedCodes.empty() || !o.lockedUntil.empty() || !o.lastStep.empty();
  if (!o.statusCode.empty() || guard) out += "," + o.statusCode + ";" + o.statusTime + ";" + o.statusDetail;
  if (guard) out += ";" + o.failedCodes + ";" + o.lockedUntil + ";" + o.lastStep;
  return out;
}

void AccountManagementAttribute::OTP::setEmpty() { *this = OTP(); }

// Leaves failedCodes, lockedUntil and lastStep alone, so recording an outcome does not reset the
// guard. Both texts are stored as given and must be free of separators.
void AccountManagementAttribute::OTP::setStatus(const std::string& detail, const std::string& code) {
  statusDetail = detail;
  statusTime = getUTCTime();
  statusCode = code;
}

// ---- Status

AccountManagementAttribute::Status AccountManagementAttribute::Status::fromData(std::string_view text) {
  Status s;
  if (text.empty()) return s;
  if (text[0] != 'S') throw FormatError("Status has an illegal start");
  const std::vector<std::string> f = split(text.substr(1), ';');
  // Exactly three fields are used; any beyond the third are ignored.
  if (f.size() <= 2) throw FormatError("Status has an illegal number of elements");
  s.result = f[0];
  s.time = f[1];
  s.detail = f[2];
  return s;
}

std::string AccountManagementAttribute::Status::toData(const Status& s) {
  // An empty result suppresses the whole part, even when time or detail is set.
  if (s.result.empty()) return "";
  return "S" + s.result + ";" + s.time + ";" + s.detail;
}

std::string AccountManagementAttribute::Status::cleanStaus(const std::optional<std::string>& text) {
  std::string out;
  if (!text) return out;
  for (char c : *text) {
    // Drops the characters rather than replacing them: "a:b;c" becomes "abc".
    if (c != ';' && c != ',' && c != ':' && c != '/' && c != '|') out += c;
  }
  return out;
}

// ---- attribute

AccountManagementAttribute::AccountManagementAttribute(const std::string& prefix) : valuePrefix(prefix + "1:") {}

AccountManagementAttribute::AccountManagementAttribute(const std::string& prefix,
                                                       const std::optional<std::string>& value)
    : valuePrefix(prefix + "1:") {
  // Only the bare prefix is compared, not the "1:" after it. The early return leaves valid true
  // and the raw texts empty.
  if (!value || value->compare(0, prefix.size(), prefix) != 0) return;
  // With the prefix "VAM", the value "VAM1:A1:M:" splits into "VAM1", "A1", "M" and "". Missing
  // parts are taken as empty and parts after the fourth are ignored.
  const std::vector<std::string> parts = split(*value, ':');
  aspText = parts.size() > 1 ? parts[1] : "";
  otpText = parts.size() > 2 ? parts[2] : "";
  statusText = parts.size() > 3 ? parts[3] : "";
  try {
    asp = ASP::fromData(aspText);
    otp = OTP::fromData(otpText);
    status = Status::fromData(statusText);
  } catch (const std::exception& e) {
    valid = false;
    error = e.what();
    // Clears the parts that were parsed before the failing one, so no half-read value remains. The
    // raw texts were set earlier and stay available.
    setEmpty();
  }
}

void AccountManagementAttribute::setEmpty() {
  asp = ASP();
  otp = OTP();
  status = Status();
}

std::string AccountManagementAttribute::getWriteBackValue(bool test) const {
  std::string out = valuePrefix + ASP::toData(asp) + ":" + OTP::toData(otp) + ":" + Status::toData(status);
  // This adds a fifth part, which the constructor does not read, so a test value parses like a
  // normal one.
  if (test) out += ":TEST" + newGuid();
  return out;
}

bool AccountManagementAttribute::hasChanged() const {
  if (!valid) return false;
  // The comparison is textual: an empty session password part is written as "A0" and an empty
  // device part as "M". An attribute built from no value therefore reports a change.
  return ASP::toData(asp) != aspText || OTP::toData(otp) != otpText || Status::toData(status) != statusText;
}

void AccountManagementAttribute::logIfInvalid(const LogDispatcher& log) const {
  if (!valid) ASX_LOG(log, 1, "The account management attribute value is not valid: " + error);
}

std::string AccountManagementAttribute::formatTime(const std::optional<std::string>& time) {
  if (!time) return "";
  // The byte offsets at which each character begins: continuation bytes
  // belong to the character before them; a stray one first is a character.
  std::vector<size_t> starts;
  for (size_t i = 0; i < time->size(); ++i) {
    // In UTF-8 a continuation byte has the top bits 10, which is what the mask tests.
    if (i == 0 || (static_cast<unsigned char>((*time)[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() != 14) return "";
  // The end offset serves as a fifteenth entry, which chars(12, 2) needs to find where the last
  // character stops.
  starts.push_back(time->size());
  auto chars = [&](size_t from, size_t count) { return time->substr(starts[from], starts[from + count] - starts[from]); };
  // "20000102030405" becomes "2000.01.02 03:04:05".
  return chars(0, 4) + "." + chars(4, 2) + "." + chars(6, 2) + " " + chars(8, 2) + ":" + chars(10, 2) + ":" +
         chars(12, 2);
}

std::string AccountManagementAttribute::getUTCTime() { return getUTCTime(std::chrono::system_clock::now()); }

std::string AccountManagementAttribute::getUTCTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Filled by gmtime_r, which uses this local buffer and no shared static one, so concurrent calls
  // do not disturb each other.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0. Zero padding gives the 14 characters that
  // formatTime requires for years up to 9999.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

AccountManagementAttribute AccountManagementAttribute::initWithOTPOnly(const std::string& prefix,
                                                                       const std::string& deviceText) {
  // The session password and status parts are left empty. A deviceText that cannot be parsed gives
  // an invalid attribute, not an exception.
  return AccountManagementAttribute(prefix, prefix + "1::M" + deviceText + ":");
}

int AccountManagementAttribute::diffFromAMCA(const AccountManagementConfigAttribute& amca) const {
  // An exact comparison; otp.type is in lower case after parsing. For morotp, or when both types
  // are empty, nothing else is compared.
  if (amca.otpType != otp.type) return 1;
  if (otp.type == "totp" || otp.type == "hotp" || otp.type == "qotp") {
    if (amca.otpAlgorithm != otp.algorithm || amca.otpDigits != otp.digits) return 1;
    // hotp counts uses instead of time, so it has no period to compare.
    if (otp.type != "hotp" && amca.otpPeriod != otp.period) return 1;
  } else if (otp.type == "fido2") {
    if (amca.fido2UseRK != otp.fido2ResidentKey) return 1;
  }
  return 0;
}

}  // namespace asx
