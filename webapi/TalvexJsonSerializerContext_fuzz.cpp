// Reading arbitrary text as any type of the web API contract, in both naming
// modes, never crashes and fails only with FormatError; whatever is read
// writes, reads back and writes again to the same text.
#include <cstdint>
#include <string>

#include "common/util/Error.h"
#include "webapi/TalvexJsonSerializerContext.h"

namespace {

namespace mp = boost::mp11;
using asx::webapi::TalvexJsonSerializerContext;

template <class T>
void roundTrip(const asx::json::Value& v, asx::json::Naming mode) {
  const auto& info = TalvexJsonSerializerContext::typeInfo<T>(mode);
  std::string once;
  try {
    once = info.write(info.fromJson(v));
  } catch (const asx::FormatError&) {
    return;
  }
  // What was written must read back; a failure here is a fault.
  const std::string twice = info.write(info.read(once));
  if (once != twice) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  asx::json::Value v;
  try {
    v = asx::json::parse(text);
  } catch (const asx::FormatError&) {
    return 0;
  }
  for (auto mode : {asx::json::Naming::Declared, asx::json::Naming::Http}) {
    mp::mp_for_each<mp::mp_transform<mp::mp_identity, asx::webapi::TalvexJsonTypes>>([&](auto t) {
      roundTrip<typename decltype(t)::type>(v, mode);
    });
  }
  return 0;
}
