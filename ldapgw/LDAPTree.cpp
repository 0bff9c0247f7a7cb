#include "ldapgw/LDAPTree.h"

#include "ldapgw/LDAPUtil.h"

namespace asx {

LDAPTree::LDAPTree(std::vector<std::string> namingContexts, const std::string& vendorName)
    : namingContexts_(std::move(namingContexts)) {
  Entry root;
  root.emplace_back("namingcontexts", namingContexts_);
  root.emplace_back("objectClass", Values{"top"});
  root.emplace_back("vendorName", Values{vendorName});
  root.emplace_back("supportedLDAPVersion", Values{"3"});
  root.emplace_back("subschemasubentry", Values{"cn=schema"});
  entries_.emplace_back(kBaseKey, std::move(root));
}

LDAPTree::Entry& LDAPTree::entryOf(const std::string& key) {
  for (auto& [k, e] : entries_)
    if (k == key) return e;
  entries_.emplace_back(key, Entry{});
  return entries_.back().second;
}

void LDAPTree::addValue(const std::string& dn, const std::string& name, const std::string& value) {
  Entry& e = entryOf(dn);
  for (auto& [n, values] : e)
    if (n == name) {
      values.push_back(value);
      return;
    }
  e.emplace_back(name, Values{value});
}

bool LDAPTree::containsDN(const std::string& dn) const { return getObject(dn) != nullptr; }

const LDAPTree::Entry* LDAPTree::getObject(const std::string& dn) const {
  for (const auto& [k, e] : entries_)
    if (LDAPUtil::compareDN(k, dn)) return &e;
  return nullptr;
}

}  // namespace asx
