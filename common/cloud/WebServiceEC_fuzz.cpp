// The service's answer fields (cipher text, temporary public key, vector) are
// outside input: deciphering any three texts fails only with asx::Error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/util/Error.h"
#include "common/cloud/WebServiceEC.h"

namespace {
const asx::LogDispatcher& log() {
  static const asx::LogDispatcher l;
  return l;
}
const asx::WebServiceEC& keys() {
  static const asx::WebServiceEC* k = [] {
    auto* ec = new asx::WebServiceEC(log());
    ec->GenerateKeys();
    return ec;
  }();
  return *k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by ";", as in the answer text.
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string f[3];
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t at = i < 2 ? in.find(';', from) : std::string::npos;
    f[i] = in.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) {
      from = in.size();
    } else {
      from = at + 1;
    }
  }
  try {
    keys().DecryptData(f[0], f[1], f[2]);
  } catch (const asx::Error&) {
  }
  try {
    asx::WebServiceEC other(log());
    other.ImportKeys(in);
  } catch (const asx::Error&) {
  }
  return 0;
}
