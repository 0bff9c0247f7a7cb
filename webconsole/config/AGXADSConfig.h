#pragma once
// The built-in default tree of the directory agent ("ASXProfile 401"). The
// agent does not run on Linux, but its profile lives in the shared
// configuration tree and is edited through the console, which therefore
// carries its defaults.
#include <memory>

#include "common/config/DataNode.h"

namespace asx::webconsole {

class AGXADSConfig {
 public:
  static constexpr const char* kProfile = "ASXProfile 401";

  // A new tree below "HKLM\SOFTWARE\Pellarin" at every call, owned by the
  // caller: "Ambrel Solutions 7.0" (with "Components" and "DefaultProfiles")
  // and the template "ASXProfile *". Every entry is in the state added,
  // every node in state 0; "Log" and "Log\SysLog" carry the merge flags 4.
  // Paths are in the Windows form; the console rewrites them when it shows them.
  static std::shared_ptr<DataNode> getDefaultValues();
};

}  // namespace asx::webconsole
