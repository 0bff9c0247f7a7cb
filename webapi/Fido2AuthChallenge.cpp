#include "webapi/Fido2AuthChallenge.h"

#include <string_view>
#include <vector>

#include "common/util/DecimalText.h"
#include "common/util/Error.h"

namespace asx::webapi {

namespace {

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t semi = text.find(';', start);
    fields.emplace_back(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return fields;
    start = semi + 1;
  }
}

int32_t parseTimeout(std::string_view field) {
  const DecimalText n = DecimalText::parseInt32(field);
  if (n.outOfRange) throw RangeError("The time-out of the FIDO2 event data is outside the 32-bit range.");
  if (!n.value) throw FormatError("The time-out of the FIDO2 event data is not a decimal number.");
  return *n.value;
}

}  // namespace

Fido2AuthChallenge Fido2AuthChallenge::Parse(const NullableText& eventData) {
  bool blank = true;
  if (eventData)
    for (char c : *eventData) blank = blank && isBlank(c);
  if (blank) throw ArgumentError("Event data is null or empty.", "eventData");

  const std::vector<std::string> f = splitFields(*eventData);
  if (f.size() < 5) throw FormatError("Invalid event data format.");
  Fido2AuthChallenge c;
  c.Timeout = parseTimeout(f[0]);
  c.Challenge = f[1];
  c.IsEnrollment = f[2] == "1";
  c.RelyingPartyId = f[4];
  if (c.IsEnrollment) {
    c.UserId = f[3];
    c.CredentialId = std::string();
  } else {
    if (f.size() < 7) throw FormatError("Invalid event data format.");
    c.CredentialId = f[3];
    c.UseResidentKey = f[5] == "1";
    c.UserId = f[6];
  }
  return c;
}

std::string Fido2AuthChallenge::ToString() const {
  auto text = [](const NullableText& t) { return t ? *t : std::string(); };
  auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  return "Timeout: " + std::to_string(Timeout) + ", Challenge: " + text(Challenge) +
         ", IsEnrollment: " + flag(IsEnrollment) + ", UserId: " + text(UserId) +
         ", RelyingPartyId: " + text(RelyingPartyId) +
         ", UseResidentKey: " + (UseResidentKey ? flag(*UseResidentKey) : std::string("null")) +
         ", CredentialId: " + (CredentialId ? *CredentialId : std::string("null"));
}

}  // namespace asx::webapi
