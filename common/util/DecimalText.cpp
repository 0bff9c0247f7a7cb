#include "common/util/DecimalText.h"

#include <charconv>
#include <limits>

namespace asx {

namespace {
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

DecimalText DecimalText::parseInt32(std::string_view field) {
  while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
  while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty() || field.front() < '0' || field.front() > '9') return {};
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), magnitude);
  if (end != field.data() + field.size() && ec == std::errc()) return {};
  // from_chars stops at the first non-digit even when the number is too big.
  for (const char* p = end; p != field.data() + field.size(); ++p)
    if (*p < '0' || *p > '9') return {};
  const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()};
  if (ec != std::errc() || magnitude > limit) return {std::nullopt, true};
  return {negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude), false};
}

}  // namespace asx
