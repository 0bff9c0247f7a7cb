#include "common/util/Environment.h"

#include <cstdlib>

namespace asx {

std::string Environment::ExpandEnvironmentVariables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  while (last < text.size()) {
    const size_t pos = text.find('%', last + 1);
    if (pos == std::string_view::npos) break;
    if (text[last] == '%') {
      const std::string name(text.substr(last + 1, pos - last - 1));
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      if (value != nullptr) {
        out += value;
        last = pos + 1;
        continue;
      }
    }
    out.append(text.substr(last, pos - last));
    last = pos;
  }
  if (last < text.size()) out.append(text.substr(last));
  return out;
}

}  // namespace asx
