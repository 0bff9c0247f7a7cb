#include "ldapgw/BindCredentials.h"

#include "ldapgw/LDAPSearchResult.h"

namespace asx {

std::unique_ptr<Asn1Node> BindCredentials::refusal(const Asn1Node& message, int32_t messageId) {
  constexpr uint8_t kSimple = 0x80;  // [0] primitive
  constexpr uint8_t kSasl = 0xA3;    // [3] constructed
  const Asn1Node* credentials = message.GetDescendantNodeByPath("/1/2");
  if (credentials && credentials->tagByte() == kSimple) return nullptr;
  if (credentials && credentials->tagByte() == kSasl)
    return LDAPResult::toAsn1Node({kAuthMethodNotSupported, "", "SASL binds are not supported"}, messageId);
  return LDAPResult::toAsn1Node({kProtocolError, "", "A simple bind's credentials must be sent as [0]"}, messageId);
}

}  // namespace asx
