#include "ldapgw/LDAPSearchRequest.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "common/ber/BERDecoder.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

namespace {

using Filter = LDAPSearchRequestFilter;

constexpr uint8_t kContext = 0x80;
constexpr uint8_t kOctetString = 0x04;

[[noreturn]] void unsupported(const std::string& what) { throw Error("Unknown LDAPSearchRequestFilter " + what); }

// The pattern of a SubstringFilter's choices: initial*any*...*final.
std::string substringPattern(const Asn1Node& choices) {
  std::string p = "*";
  for (size_t i = 0; i < choices.ChildNodeCount(); ++i) {
    const Asn1Node& c = *choices.GetChildNode(static_cast<int64_t>(i));
    const std::string v = c.asString();
    switch (c.TagValue()) {
      case 0: p = v + p; break;
      case 1: p = p + v + "*"; break;
      case 2: p = p + v; break;
      default: break;
    }
  }
  return p;
}

void addTerm(Filter& f, std::string name, std::string value) {
  f.terms.push_back({std::move(name), std::move(value), {}, &f});
}

std::unique_ptr<Filter> parseNode(const Asn1Node& e, size_t depth);

void parseChild(Filter& f, const Asn1Node& c, size_t depth) {
  const uint8_t n = c.TagValue();
  if (n == 0 || n == 1 || n == 2 || n == 7) {
    f.children.push_back(parseNode(c, depth + 1));
    return;
  }
  if (n != 3 && n != 4) unsupported(fmt::format("child op {}", n));
  if (c.ChildNodeCount() != 2) unsupported(fmt::format("nc.ChildNodeCount != 2 {}", c.ChildNodeCount()));
  const Asn1Node& na = *c.GetChildNode(0);
  const Asn1Node& nv = *c.GetChildNode(1);
  if (n == 3) {
    if (na.tagByte() != kOctetString || nv.tagByte() != kOctetString)
      unsupported(fmt::format("na.Tag != 4 || nv.Tag != 4 {} {}", na.tagByte(), nv.tagByte()));
    addTerm(f, na.asString(), nv.asString());
    return;
  }
  if (na.tagByte() != kOctetString)
    unsupported(fmt::format("substring na.Tag != Asn1Tag.OCTET_STRING {}", na.tagByte()));
  addTerm(f, na.asString(), substringPattern(nv));
}

std::unique_ptr<Filter> parseNode(const Asn1Node& e, size_t depth) {
  if (depth >= Filter::kMaxDepth) throw Error("LDAPSearchRequestFilter nested too deeply");
  if ((e.TagOnly() & 0xC0) != kContext) unsupported(fmt::format("tag {}", e.tagByte()));
  const uint8_t op = e.TagValue();
  if (op > 4 && op != 7) unsupported(fmt::format("op {}", op));
  auto f = std::make_unique<Filter>();
  f->operation = op;
  if (op == Filter::PRESENT) return f;
  const size_t count = e.ChildNodeCount();
  for (size_t i = 0; i < count; ++i) {
    const Asn1Node& c = *e.GetChildNode(static_cast<int64_t>(i));
    if ((c.TagOnly() & 0xC0) == kContext) {
      parseChild(*f, c, depth);
      continue;
    }
    if (c.tagByte() != kOctetString) unsupported(fmt::format("child tag {}", c.TagOnly()));
    const Asn1Node* next = e.GetChildNode(static_cast<int64_t>(i) + 1);
    std::string value;
    if (next) value = next->tagByte() == kOctetString ? next->asString() : substringPattern(*next);
    addTerm(*f, c.asString(), std::move(value));
    ++i;
  }
  return f;
}

// lowerAttribute: the attribute's name in lower case.
bool valueMatches(const LDAPSearchRequestFilterEntry& term, const std::string& lowerAttribute,
                  const std::string& value) {
  if (term.value.find('*') == std::string::npos) {
    if (lowerAttribute == "objectsid") return LDAPUtil::compareSID(value, term.value);
    return LDAPUtil::compareDN(value, term.value);
  }
  return LDAPSearchRequest::wildcardMatch(term.value, value);
}

// toLower(name) == lower, without a copy of name.
bool lowersTo(const std::string& name, const std::string& lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (LDAPUtil::lowerCase(name[i]) != lower[i]) return false;
  return true;
}

// The DN lists of a node's children, then of its terms, in order.
std::vector<const std::vector<std::string>*> operandLists(const Filter& f) {
  std::vector<const std::vector<std::string>*> lists;
  for (const auto& c : f.children) lists.push_back(&c->result);
  for (const auto& t : f.terms) lists.push_back(&t.matched);
  return lists;
}

void keepOnly(std::vector<std::string>& dns, const std::vector<std::string>& list, bool keepMembers) {
  const std::unordered_set<std::string> in(list.begin(), list.end());
  std::erase_if(dns, [&](const std::string& d) { return (in.count(d) != 0) != keepMembers; });
}

bool askedFor(const LDAPSearchRequest& r, const std::string& name) {
  if (r.attributes.empty()) return true;
  const std::string lower = LDAPUtil::toLower(name);
  for (const auto& a : r.attributes)
    if (a == "*" || a == lower) return true;
  return false;
}

// Whether dn's parts end with base's parts; depthDelta: exact extra parts, or -1 for any.
bool below(const std::vector<std::string>& dn, const std::vector<std::string>& base, bool exactlyOneMore) {
  if (exactlyOneMore ? dn.size() != base.size() + 1 : dn.size() < base.size()) return false;
  const size_t off = dn.size() - base.size();
  for (size_t i = 0; i < base.size(); ++i)
    if (!LDAPUtil::compareDN(dn[off + i], base[i])) return false;
  return true;
}

}  // namespace

std::string LDAPSearchRequestFilter::toString() const {
  if (matchesAll()) return "(objectClass=*)";
  std::string s = operation == AND ? "(&" : operation == OR ? "(|" : operation == NOT ? "(!" : "";
  for (const auto& t : terms) s += "(" + t.attributeName + "=" + t.value + ")";
  for (const auto& c : children) s += c->toString();
  if (operation == AND || operation == OR || operation == NOT) s += ")";
  return s;
}

bool LDAPSearchRequestFilter::match(const LDAPSearchRequestFilter& o) const {
  if (operation != o.operation || terms.size() != o.terms.size() || children.size() != o.children.size())
    return false;
  for (size_t i = 0; i < terms.size(); ++i)
    if (terms[i].attributeName != o.terms[i].attributeName || terms[i].value != o.terms[i].value) return false;
  for (size_t i = 0; i < children.size(); ++i)
    if (!children[i]->match(*o.children[i])) return false;
  return true;
}

LDAPSearchRequest LDAPSearchRequest::fromAsn1Node(const Asn1Node& m) {
  const BERDecoder d(m);
  LDAPSearchRequest r;
  r.messageId = static_cast<int32_t>(d.getInt("/0"));
  r.baseObject = d.getString("/1/0");
  r.scope = static_cast<int32_t>(d.getInt("/1/1"));
  r.derefAliases = static_cast<int32_t>(d.getInt("/1/2"));
  r.sizeLimit = static_cast<int32_t>(d.getInt("/1/3"));
  r.timeLimit = static_cast<int32_t>(d.getInt("/1/4"));
  r.typesOnly = m.GetDescendantNodeByPath("/1/5") && d.getBool("/1/5");
  if (const Asn1Node* f = m.GetDescendantNodeByPath("/1/6")) {
    if (LDAPUtil::toLower(f->asString()) != "objectclass") r.filter = parseFilter(*f);
  }
  for (size_t i = 0;; ++i) {
    const std::string a = d.getString(fmt::format("/1/7/{}", i));
    if (a.empty()) break;
    r.attributes.push_back(LDAPUtil::toLower(a));
  }
  return r;
}

std::unique_ptr<LDAPSearchRequestFilter> LDAPSearchRequest::parseFilter(const Asn1Node& element) {
  return parseNode(element, 0);
}

std::string LDAPSearchRequest::WildCardToRegular(const std::string& pattern) { return LDAPUtil::toLower(pattern); }

bool LDAPSearchRequest::wildcardMatch(const std::string& patternIn, const std::string& valueIn) {
  const std::string p = WildCardToRegular(patternIn);
  const std::string v = LDAPUtil::toLower(valueIn);
  size_t pi = 0, vi = 0;
  size_t star = std::string::npos, resume = 0;
  while (vi < v.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = vi;
    } else if (pi < p.size() && p[pi] == v[vi]) {
      ++pi;
      ++vi;
    } else if (star != std::string::npos) {
      // Let the last asterisk take one more character and retry from there.
      pi = star + 1;
      vi = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

void LDAPSearchRequest::search(const LDAPTree::Entries& entries, Filter& filter) {
  for (auto& term : filter.terms) {
    term.matched.clear();
    const std::string wanted = LDAPUtil::toLower(term.attributeName);
    for (const auto& [dn, entry] : entries) {
      bool hit = false;
      for (const auto& [name, values] : entry) {
        if (!lowersTo(name, wanted)) continue;
        for (const auto& v : values)
          if (valueMatches(term, wanted, v)) {
            hit = true;
            break;
          }
        if (hit) break;
      }
      if (hit) term.matched.push_back(dn);
    }
  }
  for (auto& c : filter.children) search(entries, *c);
}

void LDAPSearchRequest::searchEval(const LDAPTree::Entries& entries, Filter& f) {
  f.result.clear();
  if (f.matchesAll()) {
    for (const auto& e : entries) f.result.push_back(e.first);
    return;
  }
  for (auto& c : f.children) searchEval(entries, *c);
  const auto lists = operandLists(f);
  switch (f.operation) {
    case Filter::OR: {
      std::unordered_set<std::string> seen;
      for (const auto* l : lists)
        for (const auto& dn : *l)
          if (seen.insert(dn).second) f.result.push_back(dn);
      break;
    }
    case Filter::AND:
    case Filter::EQUALITY:
    case Filter::SUBSTRINGS: {
      std::unordered_set<std::string> seen;
      for (const auto& dn : *lists.front())
        if (seen.insert(dn).second) f.result.push_back(dn);
      for (const auto* l : lists) keepOnly(f.result, *l, true);
      break;
    }
    case Filter::NOT:
      for (const auto& e : entries) f.result.push_back(e.first);
      for (const auto* l : lists) keepOnly(f.result, *l, false);
      break;
    default:
      break;
  }
}

LDAPSearchResult LDAPSearchRequest::searchExec(LDAPSearchRequest& r, const LDAPTree* tree, bool anonymous) {
  LDAPSearchResult out;
  for (const auto& [dn, entry] : searchSelect(r, tree, anonymous)) out.entries.push_back(entryOf(r, dn, entry));
  return out;
}

LDAPSearchEntry LDAPSearchRequest::entryOf(const LDAPSearchRequest& r, const std::string& dn,
                                           const LDAPTree::Entry* entry) {
  LDAPSearchEntry e;
  e.objectName = dn;
  if (entry)
    for (const auto& [name, values] : *entry)
      if (askedFor(r, name)) LDAPSearchEntry::addMultiValueAttribute(e, name, values, r.typesOnly);
  return e;
}

LDAPSearchRequest::Selection LDAPSearchRequest::searchSelect(LDAPSearchRequest& r, const LDAPTree* tree,
                                                             bool anonymous) {
  if (!tree) return {};
  if (anonymous && !(r.scope == 0 && r.baseObject.empty())) return {};
  search(tree->entries(), *r.filter);
  searchEval(tree->entries(), *r.filter);

  std::vector<std::pair<std::string, const LDAPTree::Entry*>> selected;
  if (r.scope == 0) {
    for (const auto& dn : r.filter->result)
      if (LDAPUtil::compareDN(dn, r.baseObject) || (dn == LDAPTree::kBaseKey && r.baseObject.empty()))
        selected.emplace_back(dn, tree->getObject(dn));
  } else if (r.scope == 1 || r.scope == 2) {
    // Look-ups by folded DN instead of walks over the result and the tree:
    // a search stays linear in the size of the directory.
    std::unordered_set<std::string> matched;
    for (const auto& dn : r.filter->result) matched.insert(LDAPUtil::foldDN(dn));
    std::unordered_map<std::string, const LDAPTree::Entry*> firstByDN;  // LDAPTree::getObject
    if (r.scope == 1)
      for (const auto& [dn, entry] : tree->entries()) firstByDN.try_emplace(LDAPUtil::foldDN(dn), &entry);
    const auto base = LDAPUtil::splitDN(r.baseObject);
    for (const auto& [dn, entry] : tree->entries()) {
      if (!below(LDAPUtil::splitDN(dn), base, r.scope == 1)) continue;
      const std::string folded = LDAPUtil::foldDN(dn);
      if (matched.count(folded) == 0) continue;
      selected.emplace_back(dn, r.scope == 1 ? firstByDN.at(folded) : &entry);
    }
  }
  std::unordered_set<std::string> names;  // LDAPSearchResult::addEntryIfNotExists
  Selection out;
  for (auto& [dn, entry] : selected)
    if (names.insert(dn).second) out.emplace_back(std::move(dn), entry);
  return out;
}

std::string LDAPSearchRequest::derefToString(int32_t deref) {
  switch (deref) {
    case 0: return "NEVER";
    case 1: return "SEARCHING";
    case 2: return "FINDING";
    case 3: return "ALWAYS";
    default: return "";
  }
}

std::string LDAPSearchRequest::toString() const {
  std::string s = "SearchReqFilter " + baseObject + " " + (scope == 0 ? "BASE" : scope == 1 ? "ONE_LEVEL" : "SUBTREE") + " ";
  if (derefAliases > 0) s += "drefAliases: " + derefToString(derefAliases) + " ";
  if (sizeLimit > 0) s += fmt::format("sizeLimit: {} ", sizeLimit);
  if (timeLimit > 0) s += fmt::format("timeLimit: {} ", timeLimit);
  if (typesOnly) s += "typesOnly: 1 ";
  s += " filter: " + filter->toString() + " attrs: ";
  if (attributes.empty()) s += "0 ";
  for (const auto& a : attributes) s += a + ", ";
  while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace asx
