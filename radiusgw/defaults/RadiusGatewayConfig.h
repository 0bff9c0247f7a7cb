#pragma once
// The built-in default tree of the RADIUS gateway ("ASXProfile 141"), read by
// the gateway at start and by the web console's configuration editor.
#include <memory>

#include "common/config/DataNode.h"

namespace asx {

class RadiusGatewayConfig {
 public:
  static constexpr const char* kProfile = "ASXProfile 141";
  static constexpr const char* kSection = "RADIUSGateway";

  // A new tree below "HKLM\SOFTWARE\Pellarin" at every call:
  // "Ambrel Solutions 7.0\DefaultProfiles" naming the profile and the template
  // "ASXProfile *" with "Log", "SysLog" and "RADIUSGateway" (its "VSA" node
  // holding the template child "*"). Paths are in the Windows form.
  static std::shared_ptr<DataNode> getDefaultValues();
};

}  // namespace asx
