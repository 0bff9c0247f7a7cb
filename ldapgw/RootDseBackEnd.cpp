#include "ldapgw/RootDseBackEnd.h"

#include <fmt/format.h>

#include "common/ber/BERDecoder.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

RootDseBackEnd::RootDseBackEnd(std::shared_ptr<const NaxLGW::Config> config, std::shared_ptr<const LogDispatcher> log)
    : config_(std::move(config)), log_(std::move(log)), tree_({config_->baseDN}, config_->vendorName) {}

std::vector<std::unique_ptr<Asn1Node>> RootDseBackEnd::handleOp(const Asn1Node& message, bool tlsInEffect,
                                                                bool& startTls) {
  startTls = false;
  if (config_->log.logMask & NaxLGW::Config::URGENCY_EXT_LDAP) Asn1Node::dumpNode(*log_, message, 0, "");
  const int32_t messageId = static_cast<int32_t>(BERDecoder(message).getInt("/0"));
  const int32_t op = LDAPUtil::operationOf(message);
  ASX_LOG(*log_, 7, fmt::format("LDAP operation {} (message ID {})", LDAPUtil::opName(op), messageId));
  std::vector<std::unique_ptr<Asn1Node>> out;
  switch (op) {
    case LDAPUtil::BIND_REQ: out.push_back(handleBind(message, messageId)); break;
    case LDAPUtil::SEARCH_REQ: out = handleSearch(message, messageId); break;
    case LDAPUtil::EXTENDED_REQ: out.push_back(handleExtReq(messageId, tlsInEffect, startTls)); break;
    default: break;  // no answer, as for every operation a back end does not handle
  }
  return out;
}

std::unique_ptr<Asn1Node> RootDseBackEnd::handleBind(const Asn1Node& message, int32_t messageId) {
  ASX_LOG(*log_, 7, LDAPUtil::bindReqToString(message));
  const BERDecoder d(message);
  LDAPResult r;
  if (d.getString("/1/1").empty() && d.getString("/1/2").empty()) {
    anonymous_ = true;
  } else {
    r = {LDAPResult::unwillingToPerform, "", fmt::format("No back end serves mode {} yet.", config_->mode)};
    ASX_LOG(*log_, 3, "Bind refused: " + r.diagnosticMessage);
  }
  auto answer = LDAPResult::toAsn1Node(r, messageId);
  ASX_LOG(*log_, 7, LDAPUtil::bindRespToString(*answer));
  return answer;
}

std::vector<std::unique_ptr<Asn1Node>> RootDseBackEnd::handleSearch(const Asn1Node& message, int32_t messageId) {
  LDAPSearchRequest request = LDAPSearchRequest::fromAsn1Node(message);
  ASX_LOG(*log_, 7, request.toString());
  const LDAPSearchResult result = LDAPSearchRequest::searchExec(request, &tree_, anonymous_);
  result.dump(*log_, "local");
  return LDAPSearchResult::toAsn1Node(result, messageId);
}

std::unique_ptr<Asn1Node> RootDseBackEnd::handleExtReq(int32_t messageId, bool tlsInEffect, bool& startTls) {
  // Every extended request is taken as StartTLS.
  if (tlsInEffect) {
    LDAPResult r{LDAPResult::operationsError, "",
                 std::string("00000000: LdapErr: DSID-0C091325, comment: TLS or SSL already in effect, data 0, v4563") +
                     '\0'};
    return LDAPResult::toExtendedResponse(r, messageId, kStartTlsOid);
  }
  startTls = true;
  return LDAPResult::toExtendedResponse(LDAPResult{}, messageId, kStartTlsOid);
}

}  // namespace asx
