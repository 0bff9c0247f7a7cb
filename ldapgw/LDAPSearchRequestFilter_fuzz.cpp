// Arbitrary bytes read as a search filter element: parsing either refuses it
// or gives a tree that the engine evaluates against a small directory, and
// whose text, user lookup and self-match work, in bounded time and depth.
// The entry-by-entry evaluation of a search selects what the evaluation by
// lists (search, searchEval) selects.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ber/Asn1Node.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPUtil.h"

namespace {

const asx::LDAPTree& tree() {
  static const asx::LDAPTree t = [] {
    asx::LDAPTree x({"o=lgw"}, "Pellarin");
    x.addValue("uid=a, o=lgw", "objectClass", "person");
    x.addValue("uid=a, o=lgw", "cn", "John Doe");
    x.addValue("uid=a, o=lgw", "mail", "a*b@example.com");
    x.addValue("uid=b, o=lgw", "cn", "Mary");
    x.addValue("uid=b, o=lgw", "objectSid", "%B%B%B%AQIAAAAAAAUgAAAAIAIAAA==");
    // Values that ordering, case folding and Base64 decoding look at.
    x.addValue("uid=b, o=lgw", "givenName", "%B%B%B%Sm9zw6k=");
    x.addValue("uid=b, o=lgw", "sn", "Núñez");
    x.addValue("uid=b, o=lgw", "uidNumber", "-10");
    return x;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asx::Asn1Node element;
  size_t position = 0;
  if (!element.LoadData({data, size}, position)) return 0;
  std::unique_ptr<asx::LDAPSearchRequestFilter> filter;
  try {
    filter = asx::LDAPSearchRequest::parseFilter(element);
  } catch (const std::exception&) {
    return 0;
  }
  for (int scope : {0, 1, 2}) {
    asx::LDAPSearchRequest r;
    r.scope = scope;
    r.baseObject = scope == 0 ? "" : "o=lgw";
    r.filter = asx::LDAPSearchRequest::parseFilter(element);
    const auto result = asx::LDAPSearchRequest::searchExec(r, &tree(), false);
    if (result.entries.size() > tree().entries().size()) __builtin_trap();
    if (scope != 2) continue;
    // Every entry but the root lies below o=lgw.
    auto lists = asx::LDAPSearchRequest::parseFilter(element);
    asx::LDAPSearchRequest::search(tree().entries(), *lists);
    asx::LDAPSearchRequest::searchEval(tree().entries(), *lists);
    const std::unordered_set<std::string> matched(lists->result.begin(), lists->result.end());
    std::vector<std::string> expected;
    for (const auto& [dn, entry] : tree().entries())
      if (dn != asx::LDAPTree::kBaseKey && matched.count(dn)) expected.push_back(dn);
    std::vector<std::string> got;
    for (const auto& e : result.entries) got.push_back(e.objectName);
    if (got != expected) __builtin_trap();
  }
  (void)filter->toString();
  (void)asx::LDAPUtil::getUserFromSearchFiler(*filter);
  if (!filter->match(*filter)) __builtin_trap();
  return 0;
}
