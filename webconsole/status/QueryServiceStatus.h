#pragma once
// The state, version and last failure of each installed component, and the
// restart of the two systemd units "quorin" and "talvex". systemctl is run
// from an argument vector ("status" or "restart" and a unit of the fixed
// table), found on PATH unless setSystemctl names another program.
#include <cstdint>
#include <string>

#include "webapi/SignInMessages.h"

namespace asx {

class LogDispatcher;

class QueryServiceStatus {
 public:
  enum class Product : int32_t { None = 0, WebMgmt = 1, APX = 2, AGX_ADS = 4, LDAPGW = 5, RADIUSGW = 6 };
  // The console restarts itself this long after it was asked, so that the answer leaves first.
  static constexpr int kSelfRestartDelayMs = 200;

  static std::string productName(Product p);

  // State of a product with a unit of its own (WebMgmt, APX) or of AGX_ADS.
  static webapi::ServiceStatusEntry getServiceStatusEntry(const LogDispatcher& log, Product p,
                                                          const std::string& productPath);
  // State of a gateway inside the gateway service (LDAPGW, RADIUSGW).
  static webapi::ServiceStatusEntry getServiceStatusEntryAPXSub(const LogDispatcher& log, Product p,
                                                                const std::string& productPath);
  // The product's last-error file, or "" when it is missing or empty.
  static std::string getLastErrorMsg(Product p, const std::string& productPath);

  // WebMgmt: starts the restart kSelfRestartDelayMs later on a thread of its
  // own and returns true at once. Others: restarts now; false when systemctl
  // could not be started or exited non-zero. log must outlive the delayed restart.
  static bool restartService(Product p, const LogDispatcher& log);
  static bool restartServiceInternal(Product p, const LogDispatcher& log);
  // Waits for a delayed self-restart that is still pending (tests, and before a stop).
  static void waitForPendingRestart();

  // Throw asx::Error for products outside their tables.
  static std::string resolveServiceName(Product p);
  static std::string resolveServiceBinary(Product p, const std::string& productPath);
  static std::string resolveLastErrorName(Product p);

  // The systemctl program to run; "systemctl" (from PATH) unless set.
  static void setSystemctl(const std::string& program);
  static std::string systemctl();

 private:
  struct Version {
    std::string version = "N/A";
    std::string buildDate = "N/A";
  };
  static Version queryVersion(const LogDispatcher& log, Product p, const std::string& productPath);
  static webapi::ServiceStatusEntry queryState(const LogDispatcher& log, Product p, const std::string& productPath,
                                               const Version& v);
};

}  // namespace asx
