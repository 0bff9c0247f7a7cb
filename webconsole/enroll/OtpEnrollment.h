#pragma once
// What an authenticator app is given to scan and what the gateway service is
// sent to store it: the new secret, the otpauth URI and the enrolment data.
#include <optional>
#include <string>
#include <string_view>

namespace asx::webconsole {

using OptText = std::optional<std::string>;

// A new secret: 16 bytes of OpenSSL's random generator in unpadded Base32
// (always 26 characters).
std::string newOtpSecret();

// RFC 3986 percent-encoding: every byte outside the unreserved characters
// (letters, digits, "-", ".", "_", "~") becomes "%" and two upper-case hex digits.
std::string percentEncode(std::string_view text);

// The fields of the URI, from the enrolment session; a missing one inserts nothing.
struct OtpAuthFields {
  OptText type;  // "totp", "hotp" or "qotp" (exact); anything else gives none
  OptText user;
  OptText secret;
  OptText issuer;
  OptText algorithm;
  OptText digits;
  OptText period;
  OptText qotpDomainName;
  OptText qotpDomainUUID;
  OptText syncUUID;
  OptText qotpData;  // "&PK=...&S=...[&WS=...]" as the gateway service made it
};

// The otpauth URI of the type, or none for another type. The label and every
// parameter value are percent-encoded, so that no user name can add or change
// parameters; the qotp label keeps its literal "@" and ":" separators, and
// the parameters of qotpData are kept in their order with their values encoded.
std::optional<std::string> otpAuthUri(const OtpAuthFields& f);

// The device record, "$" and the code, as the gateway service reads them:
// "totp"/"qotp": user;type;digits;algorithm;period;0;secret
// "hotp": user;type;digits;algorithm;0;secret
// "fido2": user;type;extra
// other or missing type: an empty record. Missing values add nothing.
std::string getOTPEnrollmentData(const OptText& type, const OptText& user, const OptText& digits,
                                 const OptText& algorithm, const OptText& period, const OptText& secret,
                                 const OptText& code, const OptText& extra);

}  // namespace asx::webconsole
