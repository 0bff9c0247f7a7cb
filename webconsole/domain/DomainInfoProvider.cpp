/*
 * Turns texts as a directory holds them into values fit to show: a DN into a dotted domain name, a
 * functionality level into a Windows version name and an LDAP time into a UTC DateTime. The
 * conversions keep no state, and input they cannot use gives an empty or unchanged result instead
 * of an exception.
 */
#include "webconsole/domain/DomainInfoProvider.h"

#include <cctype>
#include <charconv>

namespace asx {

namespace {

std::string trimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

// A whole decimal integer (sign allowed), else none.
std::optional<long long> integerOf(std::string_view s) {
  long long v = 0;
  const char* end = s.data() + s.size();
  if (s.empty()) return std::nullopt;
  const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
  const auto r = std::from_chars(begin, end, v, 10);
  // The whole text must be consumed, so "7a" is no number, and neither is a lone "+".
  if (r.ec != std::errc() || r.ptr != end || begin == end) return std::nullopt;
  return v;
}

// Callers pass pieces of two or four characters, so the sum cannot overflow.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Joins the DC parts in their order and skips the rest: "OU=x, dc=example,DC=com" gives
// "example.com".
std::string DomainInfoProvider::ConvertDnToFqdn(const std::optional<std::string>& dn) {
  if (!dn || dn->empty()) return "";
  std::string fqdn;
  std::string_view rest = *dn;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string part = trimBlanks(rest.substr(0, comma));
    if (part.size() >= 3 && std::toupper(static_cast<unsigned char>(part[0])) == 'D' &&
        std::toupper(static_cast<unsigned char>(part[1])) == 'C' && part[2] == '=') {
      if (!fqdn.empty()) fqdn += '.';
      fqdn += trimBlanks(std::string_view(part).substr(3));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return fqdn;
}

std::optional<std::string> DomainInfoProvider::ConvertFunctionalityLevel(const std::optional<std::string>& level) {
  if (!level) return std::nullopt;
  const auto n = integerOf(*level);
  // Text that is not a number is returned as it is.
  if (!n) return level;
  switch (*n) {
    case 0: return "Windows 2000";
    case 1: return "Windows Server 2003 Interim";
    case 2: return "Windows Server 2003";
    case 3: return "Windows Server 2008";
    case 4: return "Windows Server 2008 R2";
    case 5: return "Windows Server 2012";
    case 6: return "Windows Server 2012 R2";
    case 7: return "Windows Server 2016";
    case 10: return "Windows Server 2019";
    case 11: return "Windows Server 2022";
    // Also reached by the gaps 8 and 9: "8" gives "Unknown (8)".
    default: return "Unknown (" + std::to_string(*n) + ")";
  }
}

std::optional<DateTime> DomainInfoProvider::ParseLdapTime(const std::optional<std::string>& text) {
  // Only the first 14 characters are read: "20240131120000.0Z" becomes 31 January 2024, 12:00:00.
  if (!text || text->size() < 14) return std::nullopt;
  const std::string_view t = *text;
  const auto year = digits(t.substr(0, 4)), month = digits(t.substr(4, 2)), day = digits(t.substr(6, 2)),
             hour = digits(t.substr(8, 2)), minute = digits(t.substr(10, 2)), second = digits(t.substr(12, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  try {
    return DateTime::fromParts(*year, *month, *day, *hour, *minute, *second, 0, DateTime::Kind::Utc);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace asx
