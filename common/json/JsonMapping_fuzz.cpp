// Reading arbitrary text as a record never crashes and fails only with
// FormatError; whatever is read writes and reads back to the same text.
#include <cstdint>
#include <map>
#include <string>

#include "common/util/Error.h"
#include "common/json/JsonMapping.h"
#include "common/store/NotificationMessages.h"

namespace {

struct Mixed {
  int32_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::optional<std::string> s;
  std::vector<uint8_t> bytes;
  std::map<std::string, std::vector<int16_t>> m;
  std::optional<asx::NotificationMessages> n;
  asx::json::Value any;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (i, u, d, s, bytes, m, n, any))

template <class T>
void roundTrip(const std::string& text, asx::json::Naming mode) {
  try {
    const T v = asx::json::read<T>(text, mode);
    const std::string once = asx::json::write(v, mode);
    const std::string twice = asx::json::write(asx::json::read<T>(once, mode), mode);
    if (once != twice) __builtin_trap();
  } catch (const asx::FormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {asx::json::Naming::Declared, asx::json::Naming::Http}) {
    roundTrip<asx::NotificationMessages>(text, mode);
    roundTrip<Mixed>(text, mode);
  }
  return 0;
}
