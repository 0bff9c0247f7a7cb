// Arbitrary bytes followed as TLS records: fed at once or a byte at a time,
// the counter finds the same records and the same fault, and never reads
// past what it is given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ldapgw/TlsRecordCounter.h"

namespace {

// Records counted before a fault (or the end), and whether there was one.
struct Outcome {
  size_t records = 0;
  bool failed = false;
  bool partial = false;
};

Outcome countIn(std::span<const uint8_t> bytes, size_t step) {
  asx::TlsRecordCounter c;
  Outcome o;
  for (size_t at = 0; at < bytes.size(); at += step) {
    try {
      o.records += c.feed(bytes.subspan(at, step < bytes.size() - at ? step : bytes.size() - at));
    } catch (const std::exception&) {
      o.failed = true;
      return o;
    }
  }
  o.partial = c.partial();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const Outcome whole = countIn(bytes, size == 0 ? 1 : size);
  const Outcome single = countIn(bytes, 1);
  if (whole.failed != single.failed) __builtin_trap();
  // Fed at once, the records before a fault go uncounted with it; a byte at a time they count.
  if (!whole.failed && (whole.records != single.records || whole.partial != single.partial)) __builtin_trap();
  if (single.records > size / 5) __builtin_trap();
  return 0;
}
