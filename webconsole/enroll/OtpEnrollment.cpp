/*
 * Produces the texts of an OTP enrolment: a random secret, the otpauth URI and the record for the
 * gateway service. The URI is assembled from percentEncode through enc and query, with
 * encodedParameters adding the ready-made qotp part at the end. The functions share no state, and
 * a missing value becomes empty text while its parameter name or separator stays.
 */
#include "webconsole/enroll/OtpEnrollment.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <initializer_list>

#include "common/util/Base32.h"
#include "common/util/Error.h"

namespace asx::webconsole {

std::string newOtpSecret() {
  uint8_t bytes[16];
  // RAND_bytes reports success only as 1. Going on after a failure would turn unfilled stack bytes
  // into a secret.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("Random generator failed");
  std::string s = Base32::ToBase32String(std::span<const uint8_t>(bytes, sizeof bytes));
  // Clears the raw bytes from the stack; unlike a plain memset, this call is not optimised away.
  // The returned string still holds the secret.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return s;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed, and a negative value would index outside kHex. As unsigned, 0xC3 splits
    // into 12 and 3 and gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

std::string enc(const OptText& v) { return v ? percentEncode(*v) : std::string(); }

// Holds a reference, so the value must outlive the call of query. Names are written as they are;
// only values are encoded.
struct Param {
  const char* name;
  const OptText& value;
};

std::string query(std::initializer_list<Param> params) {
  std::string q;
  for (const Param& p : params) {
    // q is empty only before the first parameter, which therefore gets "?" and the later ones "&".
    q += q.empty() ? '?' : '&';
    q += p.name;
    q += '=';
    q += enc(p.value);
  }
  return q;
}

// "&PK=a&S=b&WS=https://x" with each value encoded; a piece without "=" is
// encoded whole as a name, so that it cannot open a fragment or a path.
std::string encodedParameters(const OptText& data) {
  if (!data) return {};
  std::string out;
  size_t start = 0;
  const std::string& d = *data;
  // start may equal the size, which gives one last empty piece; the step past the end then stops
  // the loop. Empty pieces write nothing, so the leading "&" of "&PK=a&S=b" is not doubled.
  while (start <= d.size()) {
    size_t end = d.find('&', start);
    if (end == std::string::npos) end = d.size();
    const std::string_view piece(d.data() + start, end - start);
    if (!piece.empty()) {
      // Only the first "=" separates name and value; a later one belongs to the value, so "S=a=b"
      // becomes "S=a%3Db".
      const size_t eq = piece.find('=');
      out += '&';
      if (eq == std::string_view::npos) {
        out += percentEncode(piece);
      } else {
        out += percentEncode(piece.substr(0, eq));
        out += '=';
        out += percentEncode(piece.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> otpAuthUri(const OtpAuthFields& f) {
  if (!f.type) return std::nullopt;
  const OptText counter = std::string("0");
  if (*f.type == "totp")
    return "otpauth://totp/" + enc(f.user) +
           query({{"secret", f.secret}, {"issuer", f.issuer}, {"algorithm", f.algorithm}, {"digits", f.digits},
                  {"period", f.period}});
  if (*f.type == "hotp")
    return "otpauth://hotp/" + enc(f.user) +
           query({{"issuer", f.issuer}, {"secret", f.secret}, {"digits", f.digits}, {"algorithm", f.algorithm},
                  {"counter", counter}});
  // query has already written "?" and six parameters, so the pieces of qotpData can follow with
  // "&".
  if (*f.type == "qotp")
    return "otpauth://qotp/" + enc(f.user) + "@" + enc(f.qotpDomainName) + ":" + enc(f.qotpDomainUUID) +
           query({{"issuer", f.issuer}, {"secret", f.secret}, {"digits", f.digits}, {"algorithm", f.algorithm},
                  {"period", f.period}, {"syncUUID", f.syncUUID}}) +
           encodedParameters(f.qotpData);
  return std::nullopt;
}

std::string getOTPEnrollmentData(const OptText& type, const OptText& user, const OptText& digits,
                                 const OptText& algorithm, const OptText& period, const OptText& secret,
                                 const OptText& code, const OptText& extra) {
  // The separator depends on the position and not on whether r is empty, so a missing first field
  // still leaves its ";" and the later fields keep their places.
  auto join = [](std::initializer_list<const OptText*> fields) {
    std::string r;
    bool first = true;
    for (const OptText* f : fields) {
      if (!first) r += ';';
      first = false;
      if (*f) r += **f;
    }
    return r;
  };
  const OptText zero = std::string("0");
  std::string record;
  // The period comes before the "0" here; the hotp record has no period field, so its "0" moves up
  // one place.
  if (type && (*type == "totp" || *type == "qotp"))
    record = join({&user, &type, &digits, &algorithm, &period, &zero, &secret});
  else if (type && *type == "hotp")
    record = join({&user, &type, &digits, &algorithm, &zero, &secret});
  else if (type && *type == "fido2")
    record = join({&user, &type, &extra});
  return record + "$" + (code ? *code : std::string());
}

}  // namespace asx::webconsole
