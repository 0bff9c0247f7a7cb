// Reading arbitrary bytes as a token never crashes or hangs; a token that is
// accepted re-encodes to bytes (as many as encodedSize() tells) that read back
// to the same encoding, every accessor and the dump cope with whatever it
// holds, and nothing nested in it lies deeper than the nesting bound.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "common/token/DynToken.h"
#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"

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

// Down every nested token by the stored types: no accepted token leads deeper
// than the codec's bound.
void walkStored(const asx::DynToken& t, int level) {
  using DT = asx::DynElementID::DataType;
  if (level > asx::DynToken::kMaxNestingDepth) __builtin_trap();
  for (const auto& e : t.elements()) {
    try {
      if (e.dt == static_cast<uint8_t>(DT::DYNTOKEN)) {
        walkStored(t.getDynToken(asx::DynElementID{"f", t.getID(), DT::DYNTOKEN, e.eid}), level + 1);
      } else if (e.dt == static_cast<uint8_t>(DT::DYNTOKEN_VECTOR)) {
        for (const auto& n : t.getDynTokenArray(asx::DynElementID{"f", t.getID(), DT::DYNTOKEN_VECTOR, e.eid}))
          walkStored(n, level + 1);
      }
    } catch (const asx::Error&) {
    }
  }
}

void check(const asx::DynToken& t) {
  static asx::LogDispatcher* log = [] {
    auto* d = new asx::LogDispatcher();
    d->addTarget(std::make_unique<NullLog>());
    return d;
  }();
  const std::vector<uint8_t> once = t.toBytes();
  if (t.encodedSize() != once.size()) __builtin_trap();
  asx::MemoryByteStream again(once);
  const asx::DynToken back = asx::DynToken::recv(again);  // must not throw
  if (back.toBytes() != once) __builtin_trap();
  touch(t, 0);
  walkStored(t, 1);
  t.dump(*log, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as a whole token on a stream.
  asx::MemoryByteStream in(std::vector<uint8_t>(data, data + size));
  try {
    check(asx::DynToken::recv(in));
  } catch (const asx::Error&) {
  }
  // The input as a body under a matching hash, so that the element walk is
  // reached without the fuzzer having to forge SHA-1.
  asx::DynTokenHeader h;
  h.tokenID = 2;
  h.bodyLength = static_cast<int32_t>(size);
  unsigned int n = 0;
  EVP_Digest(data, size, h.hash.data(), &n, EVP_sha1(), nullptr);
  try {
    check(asx::DynToken::deserealize(h, std::span<const uint8_t>(data, size)));
  } catch (const asx::Error&) {
  }
  return 0;
}
