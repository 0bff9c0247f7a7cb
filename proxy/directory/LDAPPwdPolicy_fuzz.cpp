// A directory's bind answer is peer data: any bytes give a verdict (code 1
// for what does not parse), never a crash, and a policy value only with a
// warning.
#include <cstdint>
#include <span>
#include <string>

#include "common/ber/Asn1Parser.h"
#include "common/log/Log.h"
#include "proxy/directory/LDAPPwdPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const asx::LogDispatcher log;
  const asx::LDAPPwdPolicy policy(log);
  const std::span<const uint8_t> bytes(data, size);
  // As a control value after a bind of either result.
  const asx::CLDAPReturn v = policy.verdict(size > 0 && data[0] & 1 ? 49 : 0, asx::LDAPPwdPolicy::kControlOid, bytes);
  if (v.policyValue != 0 && !v.isAuthOK()) __builtin_trap();
  // As a whole answer.
  asx::Asn1Parser parsed;
  try {
    parsed.LoadData(bytes);
  } catch (const asx::Error&) {
    return 0;
  }
  policy.verdictOfMessage(parsed.RootNode());
  return 0;
}
