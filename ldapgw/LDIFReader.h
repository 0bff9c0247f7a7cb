#pragma once
// Reads LDIF content records (RFC 2849) from the bytes of one file: folded
// lines, "#" comment lines, Base64 values, "dn" and "changetype" in any letter
// case. Attribute names are kept as written. A Base64 value is kept as its
// Base64 text behind kBinaryValueMarker (checked, not decoded); a Base64 DN
// is decoded. A pure function over bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asx {

struct LDIFRecord {
  using Values = std::vector<std::string>;
  using Attributes = std::vector<std::pair<std::string, Values>>;  // name as written -> values, in order

  std::string dn;
  Attributes attributes;
  size_t line = 0;  // the line of the "dn" line, from 1
};

// Bounds on what one reading accepts.
struct LDIFLimits {
  size_t maxFileBytes = 32u << 20;
  size_t maxLineBytes = 1u << 20;   // one line after unfolding
  size_t maxEntryBytes = 4u << 20;  // names and values of one record
  size_t maxValuesPerEntry = 10000;
  size_t maxEntries = 100000;  // records of a whole directory (applied by its importer)
};

class LDIFReader {
 public:
  using Limits = LDIFLimits;

  // The records in file order. Lines before the first "dn" line are skipped
  // ("version: 1" among them); a "changetype" line right after a "dn" line is
  // dropped and the record read as an entry; an empty line or an empty name
  // is skipped and does not end the record; a line without ":" is a name with
  // an empty value. Throws FormatError("line N: ...") for a continuation line
  // with nothing to continue, an empty DN, Base64 that does not decode, a URL
  // value ("attr:< url", never fetched), and input past the limits.
  static std::vector<LDIFRecord> parse(std::string_view text, const Limits& limits = Limits());
};

}  // namespace asx
