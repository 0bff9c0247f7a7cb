// A browser's assertion of any content either fails with FormatError or
// becomes an assertion text of exactly seven fields whose byte fields are
// strict Base64: nothing a browser sends can shift or add a field.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/util/Base64.h"
#include "common/util/Error.h"
#include "webconsole/enroll/WebAuthnAssertion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Four texts separated by NUL bytes: client data, authenticator data, signature, user handle.
  std::string in(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> f[4];
  size_t start = 0;
  for (int i = 0; i < 4 && start <= in.size(); ++i) {
    const size_t end = std::min(in.find('\0', start), in.size());
    f[i] = in.substr(start, end - start);
    start = end + 1;
  }
  const asx::webapi::PublicKeyCredentialData cred(
      std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      asx::webapi::AuthenticatorAssertionResponse(f[0], f[1], f[2], f[3]));
  std::string text;
  try {
    text = asx::webconsole::ParseWebAuthnAssertion(cred).Serialize();
  } catch (const asx::FormatError&) {
    return 0;
  }
  size_t fields = 1, from = 0;
  std::string parts[7];
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == ';') {
      if (fields <= 7) parts[fields - 1] = text.substr(from, i - from);
      ++fields;
      from = i + 1;
    }
  if (fields != 7) __builtin_trap();
  parts[6] = text.substr(from);
  for (int i : {0, 2, 3, 4, 6})
    if (!asx::Base64::decode(parts[i])) __builtin_trap();
  if (parts[5] != "0" || parts[0].empty() || parts[2].empty() || parts[4].empty()) __builtin_trap();
  return 0;
}
