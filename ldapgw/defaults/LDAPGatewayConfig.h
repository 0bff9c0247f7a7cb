#pragma once
// The built-in default tree of the LDAP gateway ("ASXProfile 121"), read by the
// gateway at start and by the web console's configuration editor.
#include <memory>

#include "common/config/DataNode.h"

namespace asx {

class LDAPGatewayConfig {
 public:
  static constexpr const char* kProfile = "ASXProfile 121";
  static constexpr const char* kSection = "LDAPGateway";

  // A new tree below "HKLM\SOFTWARE\Pellarin" at every call (callers may
  // change it): "Ambrel Solutions 7.0\DefaultProfiles" naming the profile and
  // the template "ASXProfile *" with "Log", "Log\SysLog" and "LDAPGateway".
  // Paths are in the Windows form; readers map them before merging.
  static std::shared_ptr<DataNode> getDefaultValues();
};

}  // namespace asx
