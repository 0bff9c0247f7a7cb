#pragma once
// One listed user: the display record of a directory user with its
// account-management state, second-factor state, configuration groups,
// picture addresses and, when asked, its device at the cloud service.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cloud/WebService.h"
#include "common/log/Log.h"
#include "webconsole/accounts/ConfigGroupIndex.h"
#include "webconsole/accounts/UMUser2Int.h"

namespace asx::webconsole {

// What every row of one listing shares.
struct UserListing {
  std::string base;             // picture base address
  bool qotpEnabled = false;     // the QOTP bit is in the effective mask
  bool includeDevices = false;  // device data asked for, and a cloud client exists
  bool cloudConnected = false;  // the client's communication flag after the device request
  std::string cloudLastError;
  const std::vector<AuthDevice>* devices = nullptr;  // the device answer's list, when it had one

  // What every row would otherwise look for or make again, made once per
  // listing from devices and groups (which must outlive the listing), before
  // the first row: the first device of each user name (lower-cased) and each
  // group's picture.
  void prepare(const std::vector<UMGroup>& groups);
  std::unordered_map<std::string, const AuthDevice*> deviceOf;
  std::vector<std::optional<std::string>> groupPictures;
  // Factor pictures by type and status letter, made as the rows need them.
  mutable std::unordered_map<std::string, std::string> factorPictures;
};

class UserRecord {
 public:
  // The row of u at position id; u ends in its sourceUser. A status whose
  // codes are not numbers is shown as no status, and a level-3 line names
  // the user.
  static UMUser2Int make(UMUser&& u, int32_t id, const UserListing& listing, const ConfigGroupIndex& groups,
                         const LogDispatcher& log);
  // The same row alone, without the directory record.
  static webapi::UMUser2 makeRow(const UMUser& u, int32_t id, const UserListing& listing,
                                 const ConfigGroupIndex& groups, const LogDispatcher& log);

 private:
  static void fill(webapi::UMUser2& row, const UMUser& u, int32_t id, const UserListing& listing,
                   const ConfigGroupIndex& groups, const LogDispatcher& log);
  static void fillStatus(webapi::UMUser2& row, const AccountManagementAttribute& ama, const std::string& dn,
                         const LogDispatcher& log);
  // True when device data was looked for and the user has no device.
  static bool fillDevice(webapi::UMUser2& row, const UMUser& u, const UserListing& listing);
  static void fillFactorPicture(webapi::UMUser2& row, const UserListing& listing, bool deviceMissing);
  static void fillGroups(webapi::UMUser2& row, const std::vector<size_t>& positions, const ConfigGroupIndex& groups,
                         const UserListing& listing);
};

}  // namespace asx::webconsole
