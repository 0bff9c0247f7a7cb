#pragma once
// One directory user as the console lists it, with its account-management
// value, and the order in which lists of them are shown.
#include <string>

#include "common/store/AccountManagementAttribute.h"

namespace asx::webconsole {

struct UMUser {
  explicit UMUser(const std::string& prefix) : ama(prefix) {}

  std::string dn;          // as UMLDAP::cleanDN gives it
  std::string objectGUID;  // Base64 of the entry's objectGUID bytes; "" without
  std::string name;        // the name shown and matched (see UMLDAP::getUsers)
  std::string uid;         // the login name: samaccountname, else uid
  std::string amaValue;    // the value as read from the directory (source 2 only)
  AccountManagementAttribute ama;  // empty, with the prefix, when the user has none
};

// Orders users by dn: 0 for the same text, otherwise by the collation of the
// root locale (letters before their accented forms, case a later level).
struct UMUserComparer {
  static int Compare(const UMUser& a, const UMUser& b);
  // The collation key of dn, appended to out: two keys compare bytewise
  // (shorter first when one begins the other) as Compare compares their dns,
  // but for dns that the collation cannot tell apart, whose keys are equal:
  // Compare then orders by the dn texts. For sorting many users, each key
  // made once.
  static void appendSortKey(const std::string& dn, std::string& out);
  bool operator()(const UMUser& a, const UMUser& b) const { return Compare(a, b) < 0; }
};

}  // namespace asx::webconsole
