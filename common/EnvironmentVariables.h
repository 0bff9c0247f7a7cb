#pragma once
// Environment references in configuration values ("%NAME%"), as the
// configuration files written for either platform use them.
#include <string>

namespace asx {

class EnvironmentVariables {
 public:
  // Replaces every "%NAME%" whose variable is set by its value. A reference to
  // an unset variable, an empty "%%" and a lone "%" are kept as they stand;
  // replaced values are not expanded again.
  static std::string expand(const std::string& text);
};

}  // namespace asx
