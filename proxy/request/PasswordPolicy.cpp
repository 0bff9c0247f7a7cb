/*
 * Checks a new password in three steps: length, user name, then character classes.
 */
#include "proxy/request/PasswordPolicy.h"

#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"

namespace asx {

namespace {
// UTF-8 code points, counted as UTF-16 units (two beyond the basic plane).
size_t utf16Units(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) are skipped; a lead byte from 0xF0 starts a four-byte
    // sequence, which takes a surrogate pair, so one emoji counts 2.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}
}  // namespace

bool PasswordPolicy::validateComplexity(const std::string& newPassword, const std::string& userName) {
  if (utf16Units(newPassword) < 3) return false;
  // Both sides are folded, so "xAnna9y" fails for "anna"; an empty userName is found in everything
  // and rejects every password.
  if (UnicodeCase::fold(newPassword).find(UnicodeCase::fold(userName)) != std::string::npos) return false;
  bool lower = false, upper = false, digit = false, special = false, other = false;
  for (unsigned char c : newPassword) {
    if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))
      special = true;
    else
      other = true;
  }
  // Each bool adds 0 or 1: "ab1!" gives 1 + 0 + 1 + 1 + 0 = 3 and passes.
  return lower + upper + digit + special + other >= 3;
}

}  // namespace asx
