#pragma once
// Cipher keys that both programs and their peers must share. Each has a
// built-in default so that files and peers of other installations stay
// readable; an installation replaces them in "conf/keys.conf" (mode 0600),
// one "name=value" line per key:
//   configValueKey  key text of "{QLC8}" values in the configuration tree
//   tokenDataKey    32-character key text of protected token-protocol fields
#include <optional>
#include <string>

namespace asx {

class KeySettings {
 public:
  static constexpr const char* kFileName = "conf/keys.conf";

  static std::string configValueKey();
  static std::string tokenDataKey();

  // The value of name in the key file below the working folder, or fallback
  // when the file or the line is missing. The file is read on every call, so a
  // key changed on disk takes effect without a restart of the reader. Throws
  // Error when the file is there but cannot be read.
  static std::string lookup(const std::string& name, const std::string& fallback);

  // A warning when the key file below the working folder may be read or
  // changed by other users (mode bits o+r, o+w or g+w); none when the file is
  // missing or private.
  static std::optional<std::string> permissionWarning();
};

}  // namespace asx
