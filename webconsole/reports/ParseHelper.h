#pragma once
// The typed values of the analytics file: the type names of its header and
// the value texts of its lines. Failures are FormatErrors whose text names
// the column and the value.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/util/DateTime.h"

namespace asx::webconsole {

// A record holding one unsigned number (type name "bint").
struct bint {
  uint32_t value = 0;
  friend bool operator==(const bint&, const bint&) = default;
};

enum class AnalyticsType { Int, UInt, String, DateTime, BInt, Bool };

using AnalyticsValue = std::variant<int32_t, uint32_t, std::string, DateTime, bint, bool>;

// One item of the header: "Name:type", or "Name[]" for the count of a group.
struct AnalyticsColumn {
  std::string fullName;
  std::string shortName;  // after the first "." of fullName; all of it without one
  AnalyticsType type = AnalyticsType::String;
  std::string typeName;   // as the header writes it; empty for a group count
  bool groupCount = false;
};

class ParseHelper {
 public:
  // Letter case aside, one of int, uint, string, datetime, bint, bool;
  // anything else throws "Invalid DataType: " + name.
  static AnalyticsType TypeStringToType(std::string_view name);
  // The value of text in column; throws
  // Couldn't parse "<fullName>=<text>" as :<typeName>
  // Numbers: decimal, blanks around and one leading sign allowed, within the
  // type's range. A group count column reads a non-negative int.
  static AnalyticsValue ParseAsType(std::string_view text, const AnalyticsColumn& column);
  // "yyyy.MM.dd HH:mm:ss.fff " as Quorin writes it ("-" or "/" also between
  // the date's parts, the time or its seconds and fraction optional),
  // "MM/dd/yyyy[ HH:mm[:ss[.f]]]", or ISO 8601; blanks around allowed.
  static bool parseDateTime(std::string_view text, DateTime& out);
};

}  // namespace asx::webconsole
