#pragma once
// Environment references in configured paths ("%HOME%/am.db").
#include <string>
#include <string_view>

namespace asx {

class Environment {
 public:
  // Replaces every "%NAME%" whose variable is set by its value. A reference
  // to an unset variable stays as it is, and its closing "%" may open the
  // next reference ("%UNSET%HOME%" keeps "%UNSET" and expands "%HOME%").
  // Values are inserted as they are, never expanded again.
  static std::string ExpandEnvironmentVariables(std::string_view text);
};

}  // namespace asx
