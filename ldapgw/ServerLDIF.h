#pragma once
// The back end of mode 3: a read-only directory loaded once at start from the
// LDIF files directly in the data folder "db/", shared by every connection.
// Binds are verified against the entries' userPassword values (plain text or
// "{SSHA}") or the configured system user, without the proxy service.
// Password attributes are seen by the system user only; a connection not
// bound as a user or the system user may read the root entry only.
// One object per connection, used on the connection's thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log/Log.h"
#include "ldapgw/LDAPBackEnd.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPTree.h"
#include "ldapgw/NaxLGWConfig.h"

namespace asx {

class LDAPSearchRequest;

class ServerLDIF : public LDAPBackEnd {
 public:
  // The loaded entries, and the same without password attributes (read by
  // everyone but the system user, filters included). Never changed once made.
  struct Directory {
    LDAPTree full;
    LDAPTree visible;
    // LDAPUtil::foldDN of each key of full -> its entry (keys are unique).
    std::unordered_map<std::string, const LDAPTree::Entry*> byDN;
  };
  enum class Bound { anonymous, user, systemUser };

  // Makes the process's directory (naming context baseDN) from every regular
  // file "*.ldif" directly in the folder "db/" of the working folder, in name
  // order, unless it exists already. Throws (the gateway's start then fails)
  // when the folder or a file cannot be read, a file is malformed or two
  // entries have one DN; the directory is then not made.
  static void init(const NaxLGW::Config& config, const LogDispatcher& log);
  // The directory of the files in folder (what init makes); throws as init.
  static std::shared_ptr<const Directory> load(const NaxLGW::Config& config, const LogDispatcher& log,
                                               const std::string& folder);
  // The process's directory; null before a successful init.
  static std::shared_ptr<const Directory> directory();
  // Whether name is a password attribute (userPassword, authPassword, with
  // or without options; any letter case).
  static bool isPasswordAttribute(const std::string& name);

  // Without a directory, the connection sees the root entry only.
  ServerLDIF(std::shared_ptr<const NaxLGW::Config> config, std::shared_ptr<const LogDispatcher> log,
             std::shared_ptr<const Directory> directory);

  std::vector<std::unique_ptr<Asn1Node>> handleOp(const Asn1Node& message, bool tlsInEffect, bool& startTls) override;

  Bound bound() const { return bound_; }

 private:
  std::unique_ptr<Asn1Node> handleBind(const Asn1Node& message, int32_t messageId);
  LDAPResult verify(const std::string& dn, const std::string& password) const;
  std::vector<std::unique_ptr<Asn1Node>> handleSearch(LDAPSearchRequest& request, int32_t messageId);
  // The search itself; selected tells how many entries matched.
  std::vector<std::unique_ptr<Asn1Node>> streamSearch(LDAPSearchRequest& request, int32_t messageId, size_t& selected);
  static constexpr size_t kTrimAfterEntries = 10000;

  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  std::shared_ptr<const Directory> directory_;
  Bound bound_ = Bound::anonymous;
};

}  // namespace asx
