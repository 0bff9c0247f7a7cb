#pragma once
// The back end of a connection until the configured mode's own back end
// serves it: answers StartTLS, anonymous binds and searches of the root entry
// of a directory that holds nothing else; refuses other binds with
// unwillingToPerform. Other operations get no answer.
#include <memory>
#include <vector>

#include "common/log/Log.h"
#include "ldapgw/LDAPBackEnd.h"
#include "ldapgw/LDAPTree.h"
#include "ldapgw/NaxLGWConfig.h"

namespace asx {

class RootDseBackEnd : public LDAPBackEnd {
 public:
  static constexpr const char* kStartTlsOid = "1.3.6.1.4.1.1466.20037";

  RootDseBackEnd(std::shared_ptr<const NaxLGW::Config> config, std::shared_ptr<const LogDispatcher> log);
  std::vector<std::unique_ptr<Asn1Node>> handleOp(const Asn1Node& message, bool tlsInEffect, bool& startTls) override;

  bool anonymous() const { return anonymous_; }

 private:
  std::unique_ptr<Asn1Node> handleBind(const Asn1Node& message, int32_t messageId);
  std::vector<std::unique_ptr<Asn1Node>> handleSearch(const Asn1Node& message, int32_t messageId);
  std::unique_ptr<Asn1Node> handleExtReq(int32_t messageId, bool tlsInEffect, bool& startTls);

  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  LDAPTree tree_;
  bool anonymous_ = false;
};

}  // namespace asx
