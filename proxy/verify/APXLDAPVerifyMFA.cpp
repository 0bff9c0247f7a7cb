// The second factor and the account management of APXLDAPVerify: the
// user's account-management value read (and read again under the user's
// lock), the code at the end of the password or asked for after the bind,
// trusted session tokens, enrolment, the group settings and the value's
// write-back.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "common/log/Log.h"
#include "common/store/AMDB.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeNormalize.h"
#include "proxy/config/APXConfig.h"
#include "proxy/mfa/otp/OtpThrottle.h"
#include "proxy/mfa/otp/OtpUserKey.h"
#include "proxy/mfa/otp/OtpUserLocks.h"
#include "proxy/mfa/otp/TotpRingTable.h"
#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"
#include "proxy/request/ClientEvents.h"
#include "proxy/request/QLCSessionInfo.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/verify/APXLDAPVerify.h"
#include "proxy/verify/APXLDAPVerifyState.h"
#include "common/log/LogOrigin.h"

// Split off APXLDAPVerify.cpp: its lines name that file, as they always did.
#undef ASX_LOG_FILE
#define ASX_LOG_FILE "APXLDAPVerify.cpp"

namespace asx {

namespace {

using Src = ASXVariable::SourceType;

// A session without a variable manager drops the value silently, so callers need no check of their
// own.
void setVar(QLCSessionInfo& session, const std::string& name, const std::string& value) {
  if (session.variableManager) session.variableManager->addVar(name, value, Src::Proxy);
}

// Asks for the Vesprin source, while setVar writes under Proxy. Without a variable manager the
// answer is empty, which callers treat as "not sent".
std::string clientVar(QLCSessionInfo& session, const std::string& name) {
  return session.variableManager ? session.variableManager->getSingleValueVariable(name, Src::Vesprin) : "";
}

// The last n characters of text (n bytes: codes are ASCII digits).
std::string tail(const std::string& text, int n) {
  // The minimum keeps the subtraction from wrapping when the text is shorter than n; the whole
  // text comes back then. "secret123456" with n = 6 starts at 12 - 6 = 6 and gives "123456".
  return text.substr(text.size() - std::min(text.size(), static_cast<size_t>(n)));
}

// Whether password ends in as many digits as the device's codes have: a
// code was tried (the password alone is no guess).
bool codePresented(const AccountManagementAttribute::OTP& device, const std::string& password) {
  // The digits setting must be the single character 6, 7 or 8. A device with another setting has
  // no known code length, so nothing counts as a presented code.
  if (device.digits.size() != 1 || device.digits[0] < '6' || device.digits[0] > '8') return false;
  const size_t n = static_cast<size_t>(device.digits[0] - '0');
  if (password.size() < n) return false;
  // With six digits "pw123456" passes, while "pw12345" fails because its last six characters begin
  // with "w".
  return std::all_of(password.end() - static_cast<std::ptrdiff_t>(n), password.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A short tag of the device (its settings and secret): the codes a user used
// are those of one device, and a new device starts afresh.
std::string deviceTag(const AccountManagementAttribute::OTP& device) {
  // The separators keep neighbouring fields apart, so a character moved from one field to the next
  // still changes the hashed text.
  const std::string text = device.type + ";" + device.digits + ";" + device.algorithm + ";" + device.period + ";" +
                           device.secret + ";" + device.secretSupplement;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  // At most the first 8 bytes of the digest are used, which gives 16 hexadecimal digits.
  return fmt::format("{:02x}", fmt::join(digest, digest + std::min(n, 8u), ""));
}

// The types whose wrong codes are counted and throttled. A fido2 device is not among them, so
// throttled() and wrongCode() leave it alone.
bool codeType(const std::string& type) { return type == "totp" || type == "hotp" || type == "qotp"; }

// Wall-clock seconds, because they are compared with the throttle's lockedUntil.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

APXLDAPVerify::Pass APXLDAPVerify::sameOwner(ServerState& s, const LDAPEntry& entry, const std::string& naming) {
  // Only a store read under a typed name (the entry was not searched for
  // before the bind) can have missed the device of the entry bound.
  if (!s.ama || !context_.store || !s.directoryName.empty() || s.storeName.empty()) return Pass::Continue;
  // The naming attribute is matched without regard to case or surrounding blanks, and its first
  // value is taken. The name stays empty when the entry lacks the attribute.
  std::string named;
  for (const auto& [name, values] : entry.attributes)
    if (StringHelper::equalsIgnoreCase(name, StringHelper::trim(naming)) && !values.empty()) named = values.front();
  // Three cases pass: the entry gives no name, the name is the one already read, or the store
  // holds the same value under both names. Typed "jdoe@corp" and named "jdoe" is fine while both
  // lookups give equal text, also when both are empty; a device found only under "jdoe" ends the
  // logon.
  if (named.empty() || named == s.storeName || context_.store->getAMA(named, false) == s.storeValue)
    return Pass::Continue;
  ASX_LOG(log_, 1, "The account management value was read for '" + s.storeName + "', but the directory names the "
                   "user '" + named + "': the logon is refused");
  verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The second factor of the user was not checked");
  // Nothing is written under the typed name.
  s.ama.reset();
  // With the value gone there is no write left to protect, so another waiting logon of the user
  // may go on now.
  s.otpGuard.reset();
  return Pass::Stop;
}

std::string APXLDAPVerify::identity(const ServerState& s) const {
  // The entry's DN once the directory named it; before that, with the entry
  // not searched for, the typed name in its normal form.
  return !s.userDN.empty() ? s.userDN : UnicodeNormalize::nfkc(s.user);
}

// The name from the directory has precedence over the typed one. The typed name is also trimmed
// here, which identity() does not do, so the two results can differ even before the directory has
// named the user.
std::string APXLDAPVerify::storeName(const ServerState& s) const {
  return !s.directoryName.empty() ? s.directoryName : StringHelper::trim(UnicodeNormalize::nfkc(s.user));
}

bool APXLDAPVerify::throttled(ServerState& s) {
  const OtpThrottle::State st = OtpThrottle::process().state(OtpUserKey(identity(s)), s.ama->otp);
  const int64_t now = unixNow();
  // The lock ends in the very second of lockedUntil: with lockedUntil 1000 the code is refused at
  // 990 with "10 s left" and accepted for checking at 1000.
  if (st.lockedUntil <= now) return false;
  ASX_LOG(log_, 2, fmt::format("The second factor of '{}' is locked after {} wrong codes: the code is refused ({} s left)",
                               identity(s), st.failures, st.lockedUntil - now));
  verdict_ = CLDAPReturn(CLDAPReturnCode::WRONG_PWD, "Too many wrong codes: the second factor is locked for a while");
  // The verdict has to be set before this call, since writeAMA builds the stored status from it.
  // The call also releases the user's lock.
  writeAMA(s);
  return true;
}

void APXLDAPVerify::wrongCode(ServerState& s, const std::string& password) {
  // A password without trailing digits is no guess at the code, so a user who merely left the code
  // out does not move towards the lock.
  if (!codeType(s.ama->otp.type) || !codePresented(s.ama->otp, password)) return;
  const APXConfigLogonPolicy& rp = profile_.configLogonPolicy();
  // The count is read before the failure is reported, so that the log line below appears only when
  // this attempt raised it and a lock is running.
  const uint32_t before = OtpThrottle::process().state(OtpUserKey(identity(s)), s.ama->otp).failures;
  const int64_t now = unixNow();
  const OtpThrottle::State st = OtpThrottle::process().failed(OtpUserKey(identity(s)), s.ama->otp, rp.otpThrottleLimit,
                                                              rp.otpThrottleSeconds, now);
  if (st.failures > before && st.lockedUntil > now)
    ASX_LOG(log_, 2, fmt::format("{} wrong codes for '{}': the second factor refuses every code for {} s", st.failures,
                                 identity(s), st.lockedUntil - now));
}

int APXLDAPVerify::checkCode(ServerState& s, const std::string& password) {
  // Copied first, because checkOTP gets the device by reference and the check may move its last
  // step.
  const std::string before = s.ama->otp.lastStep;
  const int n = checkOTP(s, s.ama->otp, password, session_.syncUUID, false, false);
  // An accepted code that left a known step where it was belongs to a step already used.
  // afterGoodCheck refuses it as reuse, even when the in-process ring has no record of it.
  s.sameStep = n > 0 && !before.empty() && s.ama->otp.lastStep == before;
  // Other negative results, such as -2 for a time-out and -3 for a FIDO2 error, are not wrong
  // guesses and are not counted.
  if (n == -1) wrongCode(s, password);
  return n;
}

void APXLDAPVerify::updateNeeded(ServerState& s, const char* levelForTwo) {
  // The caller names the level that turns "1" into "2": "2" before the bind, "1" after it. With
  // otpUpdate "1" and a difference present, the variable is "1" before the bind and "2" after it.
  // Without a difference it is "0" at both points.
  const bool two = s.diff != 0 && session_.groupSettings.otpUpdate == levelForTwo;
  setVar(session_, "OTPUpdateNeeded", two ? "2" : (s.diff != 0 ? "1" : "0"));
}

void APXLDAPVerify::failOTP(int n) {
  // Only the code is replaced; the message stays as checkOTP left it, since that call was given
  // verdict_.message to fill.
  verdict_.code = n == -2   ? CLDAPReturnCode::MFA_USER_TIMEOUT
                  : n == -3 ? CLDAPReturnCode::MFA_FIDO2_ERROR
                            : CLDAPReturnCode::WRONG_PWD;
}

APXLDAPVerify::Pass APXLDAPVerify::readAccountValue(ServerState& s, bool again) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  std::optional<std::string> value;
  if (mp.accountMgmtSource == 1) {
    // The store compares user names without regard to (ASCII) case; the
    // name is the directory's, not the typed one.
    s.storeName = storeName(s);
    // The store is asked on both reads, so the second one under the user's lock needs no special
    // handling here. An empty answer means no value, and s.ama is then built from the prefix
    // alone.
    s.storeValue = context_.store->getAMA(s.storeName, false);
    if (!s.storeValue.empty()) value = s.storeValue;
  } else {
    // The first read uses the value the user search already brought along. The second one reads
    // just the user's own entry again, within the time left to the request.
    if (again) {
      // The value as stored now, not as read before the user's lock was held.
      s.accountMgmtValue.clear();
      const auto entries = s.sys->search(s.userDN, LDAPConnection::kBase, "(objectClass=*)",
                                         {mp.accountMgmtAttribute}, s.timer.getTimeRemaining());
      for (const auto& e : entries)
        for (const auto& [n, values] : e.attributes)
          if (StringHelper::equalsIgnoreCase(n, mp.accountMgmtAttribute) && !values.empty())
            s.accountMgmtValue = values.front();
    }
    // The exact text is kept because storeAMA names it as the value to delete when it writes the
    // new one.
    s.amaStored = s.accountMgmtValue;
    if (!s.accountMgmtValue.empty()) value = s.accountMgmtValue;
  }
  // This replaces the object of an earlier read, so references into *s.ama must be taken after the
  // last call of this method.
  s.ama.emplace(mp.accountMgmtPrefix, value);
  if (!s.ama->valid) {
    // What the user must present is unknown: no logon on the password alone.
    s.ama->logIfInvalid(log_);
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The account management value of the user cannot be read");
    s.ama.reset();
    return Pass::Stop;
  }
  return Pass::Continue;
}

int APXLDAPVerify::checkOTP(ServerState& s, AccountManagementAttribute::OTP& device, const std::string& password,
                            const std::string& messageId, bool isEnrollment, bool deferred) {
  (void)s;
  // The result is negative on failure. Otherwise it is the number of characters at the end of the
  // password that were the code, and 0 means that the password contains none. The device is passed
  // by reference, so counters and steps moved by the check end up in the caller's object.
  return AccountMgmt::validateOTP(log_, messageId, device, session_.authUser, session_.workstation, password,
                                  profile_.configLogonPolicy().otpHotpWindowSize, profile_, context_.events,
                                  verdict_.message, isEnrollment, deferred, context_.otp);
}

APXLDAPVerify::Pass APXLDAPVerify::afterGoodCheck(ServerState& s, int n, const std::string& password,
                                                  bool reuseCheck) {
  ASX_LOG(log_, 7, "OTP validation successful");
  const AccountManagementAttribute::OTP& otp = s.ama->otp;
  // The reuse check needs the code itself, so it runs only when n > 0 characters of the password
  // were one. The delayed QOTP check passes reuseCheck as false.
  if (reuseCheck && otp.type == "totp" && profile_.configLogonPolicy().allowTOTPReuse == 0 && n > 0) {
    const TotpRingTable::Result r =
        TotpRingTable::process().useCode(OtpUserKey(identity(s) + "\n" + deviceTag(otp)), tail(password, n),
                                         std::stoll(otp.period),
                                         TotpRingTable::Clock::now(), static_cast<int64_t>(AccountMgmt::lastStep(otp)));
    if (r.cleaned) ASX_LOG(log_, 7, "TOTP reuse cleanup");
    // The ring covers this process; the step stored with the device a restart.
    if (r.reused || s.sameStep) {
      ASX_LOG(log_, 7, "TOTP reuse!");
      verdict_.code = CLDAPReturnCode::WRONG_PWD;
      writeAMA(s);
      return Pass::Stop;
    }
  }
  // From here on the logon depends on the write: writeAMA turns a good verdict into an error when
  // the moved counter could not be stored.
  if (otp.type == "hotp") s.hotpUsed = true;
  OtpThrottle::process().cleared(OtpUserKey(identity(s)), s.ama->otp);
  // A stored counter only ever grows, so a set one has moved with this check.
  if (otp.type == "fido2" && !otp.fido2SignCount.empty()) s.fido2CountMoved = true;
  setVar(session_, "OTPTypeInUse", otp.type);
  setVar(session_, "OTPInUse", n == 0 ? "6" : std::to_string(n));
  session_.secondFactorChecked = true;
  // "secret123456" with n = 6 becomes "secret"; n = 0 keeps the password whole. The session and
  // s.password get the shortened text, so that a later bind does not send the code along.
  const std::string without = password.substr(0, password.size() - std::min(password.size(), static_cast<size_t>(n)));
  session_.authPassword = without;
  session_.authPasswordWithoutOTP = without;
  s.password = without;
  return Pass::Continue;
}

APXLDAPVerify::Pass APXLDAPVerify::secondFactorBeforeBind(ServerState& s) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  const APXConfigLogonPolicy& rp = profile_.configLogonPolicy();
  // s.ama stays unset, which makes secondFactorAfterBind and writeAMA skip their work as well.
  if (mp.accountMgmtSource == 0) return Pass::Continue;
  bool readable = false;
  if (accountValueReadable(s, readable) != Pass::Continue) return Pass::Stop;
  if (!readable) return Pass::Continue;
  if (readAccountValue(s, false) != Pass::Continue) return Pass::Stop;
  // The lock is taken only where something could be checked or changed: a registered device or
  // enrolment data. Other users are not held up by their own parallel logons.
  if ((!s.ama->otp.type.empty() || !session_.otpEnrollmentData.empty()) && lockUserDevice(s) != Pass::Continue)
    return Pass::Stop;
  // Bound after lockUserDevice, whose second read builds the value anew.
  AccountManagementAttribute& ama = *s.ama;
  s.diff = ama.diffFromAMCA(session_.groupSettings);
  updateNeeded(s, "2");
  // The order of the conditions matters: the client's token is looked at only when a device exists
  // and the profile wants the second factor, and a valid token skips the code check altogether.
  if (!ama.otp.type.empty() && rp.enableMFA != 0 && !trustedSessionToken() && codeBeforeBind(s) != Pass::Continue)
    return Pass::Stop;
  // Placed after the code check, so that an accepted code is already cut off s.password.
  if (rp.enableAuthSessionPassword == 1 && ama.asp.value == 1)
    AccountMgmt::createAuthSessionPassword(log_, false, s.password);
  return Pass::Continue;
}

// The steps before the bind log as secondFactorBeforeBind(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "secondFactorBeforeBind"

APXLDAPVerify::Pass APXLDAPVerify::accountValueReadable(ServerState& s, bool& readable) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  // Both the main configuration and the profile must enable the second factor. When either does
  // not, an unreadable directory value is no reason to refuse, and the logon continues with
  // readable false.
  const bool mfa = mp.enableMFA != 0 && profile_.configLogonPolicy().enableMFA != 0;
  readable = false;
  if (mp.accountMgmtSource == 2 && s.server.searchForUser != 1) {
    if (!mfa) return Pass::Continue;
    // The attribute can only be read before the bind by the system user's search.
    ASX_LOG(log_, 1, "The second factor cannot be checked: with accountMgmtSource 2 the account management "
                     "attribute is read before the bind only with searchForUser 1; the logon is refused");
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The second factor cannot be checked");
    return Pass::Stop;
  }
  // Unlike the two directory cases, a store that is not open stops the logon even when the second
  // factor is off.
  if (mp.accountMgmtSource == 1 && !context_.store) {
    ASX_LOG(log_, 1, "The account store is not open: the second factor cannot be checked; the logon is refused");
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The second factor cannot be checked");
    return Pass::Stop;
  }
  if (mp.accountMgmtSource == 2 && (s.userDN.empty() || mp.accountMgmtAttribute.empty())) {
    if (!mfa) return Pass::Continue;
    ASX_LOG(log_, 1, "The second factor cannot be checked: no account management attribute or user DN");
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The second factor cannot be checked");
    return Pass::Stop;
  }
  readable = true;
  return Pass::Continue;
}

APXLDAPVerify::Pass APXLDAPVerify::lockUserDevice(ServerState& s) {
  // One counter value for one logon (HOTP, FIDO2 signature counter, the
  // last TOTP step, the count of wrong codes): the read, the check and the
  // write of the user's value run under the user's lock, the value read again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timer.getTimeRemaining());
  // The wait ends with the request's remaining time and then gives no guard. A guard obtained is
  // kept in s beyond this method, until writeAMA or sameOwner releases it.
  s.otpGuard = OtpUserLocks::process().lock(OtpUserKey(identity(s)), deadline);
  if (!s.otpGuard) {
    ASX_LOG(log_, 1, "Another logon of the user did not end in time; this one is refused");
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "Another logon of the user is in progress");
    return Pass::Stop;
  }
  return readAccountValue(s, true);
}

bool APXLDAPVerify::trustedSessionToken() {
  const std::string token = clientVar(session_, "OTP_TRUSTED_SESSION_TOKEN");
  // A missing permission bit, token or engine is not an error: false just sends the user through
  // the normal code check, as does a token that fails validation.
  if (!(main_.configLogonPolicy().enableMFA & APXConfigLogonPolicy::EnableMFA::TRUSTED_SESSION_TOKEN) ||
      token.empty() || !context_.tokens)
    return false;
  // The token is checked together with the user and workstation of this request, not by its text
  // alone.
  const auto r = context_.tokens->validateSessionToken(session_.authUser, session_.workstation, token);
  ASX_LOG(log_, 7, std::string("Client trusted session token validated with: ") + SessionTokenEngine::toString(r));
  if (r != SessionTokenEngine::VALIDATE_RESPONSE::SUCCESS) return false;
  // A token is only handed out after a logon that checked the second factor.
  session_.secondFactorChecked = true;
  session_.trustedSessionToken = token;
  return true;
}

APXLDAPVerify::Pass APXLDAPVerify::codeBeforeBind(ServerState& s) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  const AccountManagementAttribute& ama = *s.ama;
  // Asked before the check, so that during a lock even a correct code is not tried.
  if (codeType(ama.otp.type) && throttled(s)) return Pass::Stop;
  const int n = checkCode(s, session_.authPassword);
  // For qotp a -1 is not final. The flag makes secondFactorAfterBind repeat the check with
  // deferred set, once the password has been confirmed.
  if (n == -1 && ama.otp.type == "qotp") {
    ASX_LOG(log_, 7, "OTP auth delayed");
    s.qotpDelayed = true;
  } else if (n < 0) {
    ASX_LOG(log_, 7, "OTP validation failed");
    failOTP(n);
    // Only a wrong or absent code leads to the later prompt; a time-out or FIDO2 error ends the
    // logon here. The client must also have announced support with "1". The verdict keeps its
    // failure code while the pass goes on to the bind.
    if (verdict_.code == CLDAPReturnCode::WRONG_PWD &&
        (mp.enableMFA & APXConfigLogonPolicy::EnableMFA::OTP_NOTIFICATION) &&
        clientVar(session_, "OTP_NOTIFICATION") == "1") {
      ASX_LOG(log_, 7, "otpNotificationValidateOTPFailed");
      s.otpNotification = true;
    } else {
      writeAMA(s);
      return Pass::Stop;
    }
  } else if (afterGoodCheck(s, n, session_.authPassword, true) != Pass::Continue) {
    return Pass::Stop;
  }
  return Pass::Continue;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

APXLDAPVerify::Pass APXLDAPVerify::otpNotification(ServerState& s) {
  std::string answer;
  try {
    if (!context_.events) throw Error("This request has no client connection: events cannot be sent");
    // The cap keeps the conversion to milliseconds inside 32 signed bits: 2,000,000 s become
    // 2,000,000,000 ms, below the limit of 2,147,483,647.
    const uint32_t seconds = std::min<uint32_t>(main_.configLogonPolicy().MFAServiceTimeout, 2000000);
    answer = context_.events->sendEventOTPNotification(static_cast<int32_t>(seconds) * 1000);
  } catch (const std::exception& e) {
    ASX_LOG(log_, 1, std::string(": The code request to the client failed: ") + e.what());
    verdict_ = CLDAPReturn(CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED, "");
    writeAMA(s);
    return Pass::Stop;
  }
  // The answer has the form result;code: "0;123456" gives "0" and "123456". Without a semicolon
  // the whole answer is the result and the code is empty, which counts as cancelled, just like
  // "0;".
  const size_t sep = answer.find(';');
  const std::string rc = answer.substr(0, sep);
  const std::string otp = sep == std::string::npos ? "" : answer.substr(sep + 1);
  if (rc != "0" || otp.empty()) {
    verdict_.code = CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED;
    writeAMA(s);
    ASX_LOG(log_, 7, "Bind success; otpNotificationValidateOTPFailed");
    return Pass::Stop;
  }
  // The code is appended so that the check sees the same shape as a password typed with its code.
  const std::string password = session_.authPassword + otp;
  // Asked again, because the failed check before the bind may have been the one that started the
  // lock.
  if (codeType(s.ama->otp.type) && throttled(s)) return Pass::Stop;
  const int n = checkCode(s, password);
  if (n == -1 && s.ama->otp.type == "qotp") {
    verdict_.code = CLDAPReturnCode::ERROR;
    writeAMA(s);
    ASX_LOG(log_, 7, "QOTP; expected TOTP!");
    return Pass::Stop;
  }
  if (n < 0) {
    ASX_LOG(log_, 7, "OTP validation failed");
    failOTP(n);
    writeAMA(s);
    return Pass::Stop;
  }
  // afterGoodCheck cuts n characters off the combined text, and with n = 0 the client's answer
  // would stay attached. The session's password is therefore saved and put back afterwards.
  const std::string bound = session_.authPassword;
  if (afterGoodCheck(s, n, password, true) != Pass::Continue) return Pass::Stop;
  session_.authPassword = bound;
  session_.authPasswordWithoutOTP = bound;
  return Pass::Continue;
}

APXLDAPVerify::Pass APXLDAPVerify::enrolment(ServerState& s) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  // When a code was already checked in this request, OTPInUse is set and the "a" gives the
  // enrolment check a message id different from that of the first check.
  const std::string messageId =
      session_.syncUUID +
      (session_.variableManager && !session_.variableManager->getSingleValueVariable("OTPInUse").empty() ? "a" : "");
  const std::string& data = session_.otpEnrollmentData;
  // A lone "$" asks for removal of the device. Only the value in memory is emptied here; writeAMA
  // stores it.
  if (data == "$") {
    s.ama->otp.setEmpty();
    ASX_LOG(log_, 7, "OTP removed");
    return Pass::Continue;
  }
  // The first "$" separates the device from its proving code. Without one, all of the data is the
  // device and the code is empty.
  const size_t dollar = data.find('$');
  const std::string device = data.substr(0, dollar);
  const std::string code = dollar == std::string::npos ? "" : data.substr(dollar + 1);
  AccountManagementAttribute fresh = AccountManagementAttribute::initWithOTPOnly(mp.accountMgmtPrefix, device);
  // Preset to failure, so that unreadable data takes the same path as a wrong code.
  int n = -1;
  if (!fresh.valid || fresh.otp.type.empty()) {
    ASX_LOG(log_, 1, "The enrolment data cannot be read: " + fresh.error);
  } else {
    n = checkOTP(s, fresh.otp, code, messageId, true, true);
  }
  if (n < 0) {
    setVar(session_, "OTPEnrollmentResult", "0");
    ASX_LOG(log_, 7, "OTP enroll validation failed");
    failOTP(n);
    // The user's existing device stays in place after a failed enrolment and only its status is
    // marked.
    if (!s.ama->otp.type.empty()) s.ama->otp.setStatus("", "F");
    writeAMA(s);
    return Pass::Stop;
  }
  setVar(session_, "OTPEnrollmentResult", "1");
  ASX_LOG(log_, 7, "OTP enroll validation successful");
  // The new device replaces the old one only after its own code was accepted, and a wrong-code
  // count kept for it is cleared.
  s.ama->otp = fresh.otp;
  OtpThrottle::process().cleared(OtpUserKey(identity(s)), s.ama->otp);
  return Pass::Continue;
}

APXLDAPVerify::Pass APXLDAPVerify::secondFactorAfterBind(ServerState& s) {
  if (main_.configLogonPolicy().accountMgmtSource == 0 || !s.ama) {
    if (!session_.otpEnrollmentData.empty()) ASX_LOG(log_, 3, "No account management: the enrolment data is ignored");
    return Pass::Continue;
  }
  // The order is fixed: the outstanding checks of the present device come first, so that enrolment
  // data can change the device only after they have passed.
  if (s.otpNotification) {
    const Pass p = otpNotification(s);
    if (p != Pass::Continue) return p;
  }
  if (s.qotpDelayed) {
    // Calls checkOTP directly instead of checkCode, so a failure of this second try is not counted
    // as another wrong code.
    const int n = checkOTP(s, s.ama->otp, session_.authPassword, session_.syncUUID, false, true);
    if (n < 0) {
      ASX_LOG(log_, 7, "OTP validation failed");
      failOTP(n);
      writeAMA(s);
      return Pass::Stop;
    }
    if (afterGoodCheck(s, n, session_.authPassword, false) != Pass::Continue) return Pass::Stop;
  }
  if (!session_.otpEnrollmentData.empty()) {
    const Pass p = enrolment(s);
    if (p != Pass::Continue) return p;
  }
  // Compared again because an enrolment may have settled the difference found before the bind; the
  // variable then goes back to "0".
  if (s.diff != 0) {
    s.diff = s.ama->diffFromAMCA(session_.groupSettings);
    updateNeeded(s, "1");
  }
  return Pass::Continue;
}

void APXLDAPVerify::findGroupConfiguration(ServerState& s) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  std::optional<std::string> value;
  if (mp.accountMgmtSource == 2 && !mp.accountMgmtConfigAttribute.empty()) {
    // The group answers are texts of the form name=value. The name is compared in lower case,
    // while the value is cut from the original entry and keeps its case. When several groups carry
    // the attribute, the last one counts.
    const std::string key = StringHelper::toLower(mp.accountMgmtConfigAttribute) + "=";
    for (const auto& entry : s.groupResp)
      if (StringHelper::toLower(entry).rfind(key, 0) == 0) value = entry.substr(key.size());
  } else if (mp.accountMgmtSource == 1 && context_.store) {
    const bool byGuid = main_.configCore().enableProxyLogon == 3;
    // Here the first group with a non-empty text wins, so the order of groupDNs_ decides between
    // several configured groups.
    for (size_t i = 0; i < groupDNs_.size(); ++i) {
      // Group DNs are looked up without regard to case.
      const std::string text = context_.store->getAMCA(groupDNs_[i], byGuid);
      ASX_LOG(log_, 7, fmt::format("mapGroupKeys[{}]: '{}'='{}'", i, groupDNs_[i], text));
      if (!text.empty()) {
        value = text;
        break;
      }
    }
  }
  session_.groupSettings = AccountManagementConfigAttribute(mp.accountMgmtPrefix, value);
  // Invalid settings are logged but do not end the logon by themselves.
  if (!session_.groupSettings.valid) {
    ASX_LOG(log_, 1, "The account management config attribute value is not valid: " + session_.groupSettings.error);
    session_.groupSettings.dump(log_);
  }
}

void APXLDAPVerify::writeAMA(ServerState& s) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  if (mp.accountMgmtSource == 0 || !s.ama) {
    s.otpGuard.reset();
    return;
  }
  AccountManagementAttribute& ama = *s.ama;
  // The text is success/code/LDAP result/message, beginning with 1 or 0. It describes the verdict
  // at the time of the call, so callers set the verdict first.
  ama.status.result = fmt::format("{}/{}/{}/{}", verdict_.isAuthOK() ? 1 : 0, static_cast<int32_t>(verdict_.code),
                                  verdict_.ldapResult, AccountManagementAttribute::Status::cleanStaus(verdict_.message));
  ama.status.detail.clear();
  ama.status.time = AccountManagementAttribute::getUTCTime();
  // An unchanged value counts as stored, so the refusals below concern only changes that were not
  // written.
  bool stored = !ama.hasChanged();
  bool writable = true;  // false where the configuration forbids writing the value
  try {
    // An exception leaves stored false and is only logged here; whether it costs the user the
    // logon is decided by the two checks below.
    if (!stored) stored = storeAMA(s, writable);
  } catch (const std::exception& e) {
    ASX_LOG(log_, 1, std::string(": ") + e.what());
  }
  if (!stored && s.hotpUsed && verdict_.isAuthOK()) {
    // A code whose use was not recorded could be used again.
    ASX_LOG(log_, 1, "The used HOTP code could not be recorded: the logon is refused");
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The used code could not be recorded");
  }
  if (!stored && s.fido2CountMoved && verdict_.isAuthOK()) {
    if (writable) {
      // The write failed or lost against another logon of the same key: the
      // next check would compare with an older counter.
      ASX_LOG(log_, 1, "The FIDO2 signature counter could not be recorded: the logon is refused");
      verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The FIDO2 signature counter could not be recorded");
    } else {
      ASX_LOG(log_, 3, "The account management value is not written here: the FIDO2 signature counter is not kept");
    }
  }
  // Released last, so that the next logon of this user reads the value as written above.
  s.otpGuard.reset();
}

// A step of writeAMA, logging as it.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "writeAMA"

bool APXLDAPVerify::storeAMA(ServerState& s, bool& writable) {
  const APXConfigLogonPolicy& mp = main_.configLogonPolicy();
  const AccountManagementAttribute& ama = *s.ama;
  if (mp.accountMgmtSource == 1 && context_.store) {
    // The name used for reading is preferred, so that the value goes back to the record it came
    // from.
    context_.store->setAMA(s.storeName.empty() ? storeName(s) : s.storeName, s.userDN, "", ama.getWriteBackValue(false));
    return true;
  }
  if (mp.accountMgmtSource != 2) return false;
  const std::string& attr = profile_.configLogonPolicy().accountMgmtAttribute;
  // All three are needed: an attribute name, a directory not set to read-only, and a known entry.
  // Otherwise writable tells writeAMA that the write was not attempted, as opposed to having
  // failed.
  writable = !attr.empty() && profile_.configCore().ldapReadOnlyMode == 0 && !s.userDN.empty();
  if (!writable) return false;
  using Mod = LDAPConnection::Modification;
  using Op = LDAPConnection::ModOp;
  // Removing the value as read fails when another logon changed it
  // meanwhile: a used HOTP counter is never written back over.
  std::vector<Mod> mods;
  // With "A" read and "B" to write, the request deletes "A" and adds "B" as one LDAP operation. If
  // the entry holds "C" by now, the delete fails and "B" is not added either. When no value was
  // read, only the add is sent.
  if (!s.amaStored.empty()) mods.push_back(Mod{Op::Delete, attr, {s.amaStored}});
  mods.push_back(Mod{Op::Add, attr, {ama.getWriteBackValue(false)}});
  // The time-out is kept between 1 and 5000 ms: 12000 ms remaining give 5000, and 0 gives 1.
  systemOrUserConnection(s).modify(s.userDN, mods, std::min(5000, std::max(1, s.timer.getTimeRemaining())));
  ASX_LOG(log_, 7, "Account mgmt attribute written successfully!");
  return true;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

}  // namespace asx
