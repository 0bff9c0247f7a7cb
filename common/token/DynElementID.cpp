#include "common/token/DynElementID.h"

namespace asx {

std::string DynElementID::dataTypeName(uint8_t dt) {
  static constexpr const char* kNames[] = {"UNDEFINED", "UBYTE",           "UINT2",    "UINT4",
                                           "WSTRING",   "WSTRING_VECTOR",  "DYNTOKEN", "DYNTOKEN_VECTOR",
                                           "BYTEBUFFER", "BYTEBUFFER_VECTOR"};
  if (dt < std::size(kNames)) return kNames[dt];
  if (dt == 255) return "MAX";
  return std::to_string(dt);
}

}  // namespace asx
