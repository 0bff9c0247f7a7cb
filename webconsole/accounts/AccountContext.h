#pragma once
// What the user and group lists and the account-management changes need of
// the console: the settings they read, the session check and directory of
// the management logic, the cloud authenticator client (with QOTP only) and
// the base address of the request being answered (for picture addresses).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/cloud/WebService.h"
#include "common/log/Log.h"

namespace asx::webconsole {

class WebMgmtLogic;

struct AccountSettings {
  uint32_t accountMgmtSource = 0;  // 0 off, 1 the account store, 2 directory attributes
  std::string accountMgmtPrefix = "VAM";
  uint32_t enableMFA = 0;         // the effective second-factor mask
  uint32_t ldapReadOnlyMode = 0;  // not 0: no change is written
  WebService::Config webServiceConfig;  // for the device list
};

struct AccountContext {
  static constexpr uint32_t kQOTP = 0x4;

  const LogDispatcher* log = nullptr;
  WebMgmtLogic* mgmt = nullptr;
  AccountSettings settings;
  std::shared_ptr<WebService> cloud;  // none without QOTP
  // When set, the cloud client of the moment (a pairing swaps it), in place of cloud.
  std::function<std::shared_ptr<WebService>()> currentCloud;
  std::function<std::string()> baseUrl;
};

}  // namespace asx::webconsole
