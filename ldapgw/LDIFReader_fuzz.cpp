// Arbitrary bytes read as an LDIF file: the reader either refuses them or
// gives records within its limits whose values the entry encoder can send
// (every marked value is valid Base64), in bounded time and memory.
#include <cstdint>
#include <string_view>

#include "common/util/Error.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDIFReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asx::LDIFReader::Limits limits;
  limits.maxFileBytes = 1 << 16;
  limits.maxLineBytes = 4096;
  limits.maxEntryBytes = 8192;
  limits.maxValuesPerEntry = 64;
  std::vector<asx::LDIFRecord> records;
  try {
    records = asx::LDIFReader::parse(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  } catch (const asx::FormatError&) {
    return 0;
  }
  const std::string_view marker = asx::kBinaryValueMarker;
  for (const auto& r : records) {
    if (r.dn.empty() || r.line == 0) __builtin_trap();
    size_t values = 0;
    for (const auto& [name, list] : r.attributes) {
      if (name.empty() || list.empty()) __builtin_trap();
      values += list.size();
      for (const auto& v : list)
        if (v.starts_with(marker)) (void)asx::decodeBase64Strict(v.substr(marker.size()));  // throws: a fault
    }
    if (values > limits.maxValuesPerEntry) __builtin_trap();
  }
  return 0;
}
