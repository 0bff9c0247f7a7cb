#pragma once
// The built-in default tree of the proxy service and of the web console
// settings that share its profile ("ASXProfile 501").
#include <memory>
#include <string>

#include "common/config/DataNode.h"

namespace asx {

class APXConfigDefaults {
 public:
  // Installation prefix of the default paths; readers map it with
  // DataHelperLinux::convertWindowsDefaultConfigPathsToLinux before merging.
  static constexpr const char* kInstallPrefix = "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0";
  static constexpr const char* kMFAWebServiceAddress = "mfa.asx70.example";

  // A new tree (root "HKLM\SOFTWARE\Pellarin", no provider, no log) with the
  // templates "ASXProfile *" and "*" that the merge applies to every matching
  // node. Every call builds an independent tree. The three PKCS#12 password
  // defaults are enciphered with the configured config value key.
  static std::shared_ptr<DataNode> getDefaultValues();

  // Plain text of the default PKCS#12 password (the delivered cert/proxy.p12).
  static std::string defaultPkcs12Password();
};

}  // namespace asx
