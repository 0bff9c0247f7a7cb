// Reading arbitrary bytes as a token never crashes or hangs; a token that is
// accepted re-encodes to bytes that read back to the same encoding, and every
// accessor and the dump cope with whatever it holds.
#include <cstdint>
#include <vector>

#include "common/DynToken.h"
#include "common/DynTokenTables.h"
#include "common/Error.h"

namespace {

struct NullLog : asx::Log {
  NullLog() { level = 7; }
  void send(int32_t, const std::string&, int32_t, std::string_view, std::string_view, int32_t) override {}
};

void touch(const asx::DynToken& t, int depth) {
  using DT = asx::DynElementID::DataType;
  for (const auto& e : t.elements()) {
    for (DT dt : {DT::UINT4, DT::WSTRING, DT::WSTRING_VECTOR, DT::BYTEBUFFER, DT::DYNTOKEN, DT::DYNTOKEN_VECTOR}) {
      const asx::DynElementID id{"f", t.getID(), dt, e.eid};
      try {
        switch (dt) {
          case DT::UINT4: (void)t.getUInt(id); break;
          case DT::WSTRING: (void)t.getString(id, true); break;
          case DT::WSTRING_VECTOR: (void)t.getStringArray(id, true); break;
          case DT::BYTEBUFFER: (void)t.getBytes(id); break;
          case DT::DYNTOKEN:
            if (depth < 4) touch(t.getDynToken(id), depth + 1);
            break;
          case DT::DYNTOKEN_VECTOR:
            if (depth < 4) {
              for (const auto& n : t.getDynTokenArray(id)) touch(n, depth + 1);
            }
            break;
          default: break;
        }
      } catch (const asx::Error&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asx::LogDispatcher* log = [] {
    auto* d = new asx::LogDispatcher();
    d->addTarget(std::make_unique<NullLog>());
    return d;
  }();
  asx::MemoryByteStream in(std::vector<uint8_t>(data, data + size));
  asx::DynToken t;
  try {
    t = asx::DynToken::recv(in);
  } catch (const asx::Error&) {
    return 0;
  }
  const std::vector<uint8_t> once = t.toBytes();
  asx::MemoryByteStream again(once);
  const asx::DynToken back = asx::DynToken::recv(again);  // must not throw
  if (back.toBytes() != once) __builtin_trap();
  touch(t, 0);
  t.dump(*log, "fuzz");
  return 0;
}
