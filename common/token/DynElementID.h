#pragma once
// Descriptors and values of the elements a token carries. A DynElementID names
// one element of one token kind (the tables in DynTokenTables.h hold them);
// every accessor of DynToken takes one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

struct DynElementID {
  // The type byte on the wire. Only UINT4, WSTRING, WSTRING_VECTOR, DYNTOKEN,
  // DYNTOKEN_VECTOR and BYTEBUFFER have typed accessors.
  enum class DataType : uint8_t {
    UNDEFINED = 0,
    UBYTE = 1,
    UINT2 = 2,
    UINT4 = 3,           // 4 bytes, unsigned, big-endian
    WSTRING = 4,         // UTF-16LE, no byte-order mark, no terminator
    WSTRING_VECTOR = 5,  // items of [4-byte big-endian count][UTF-16LE text + U+0000]
    DYNTOKEN = 6,        // one nested token: 32-byte header, then its body
    DYNTOKEN_VECTOR = 7, // tokens of [4-byte big-endian 32 + body length][header][body]
    BYTEBUFFER = 8,      // raw bytes
    BYTEBUFFER_VECTOR = 9,
    MAX = 255,
  };

  std::string_view name;  // the descriptor's own name, e.g. "eUser"
  uint32_t tokenID = 0;   // token kind the element belongs to
  DataType dt = DataType::UNDEFINED;
  uint16_t eid = 0;       // 1 to 16383

  static constexpr uint16_t kMaxEid = 0x3FFF;

  // "UINT4", "WSTRING", ...; the decimal number for a type byte without a name.
  static std::string dataTypeName(uint8_t dt);
};

// One element held by a token: its ID, the type byte (the descriptor's type
// when set locally, the byte found on the wire when read) and the encoded data.
struct DynElement {
  uint16_t eid = 0;
  uint8_t dt = 0;
  std::vector<uint8_t> data;
};

}  // namespace asx
