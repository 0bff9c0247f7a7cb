#include "ldapgw/LDAPUtil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <unordered_set>

#include "common/ber/Asn1Node.h"
#include "common/ber/BERDecoder.h"
#include "ldapgw/LDAPSearchRequest.h"

namespace asx {

namespace {

std::vector<std::string> splitRaw(const std::string& dn) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = dn.find(',', start);
    parts.push_back(dn.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string joinTail(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = parts.size() - count; i < parts.size(); ++i) {
    if (!out.empty() || i > parts.size() - count) out += ",";
    out += parts[i];
  }
  return out;
}

}  // namespace

char LDAPUtil::lowerCase(char c) {
  // std::tolower of the C locale, which the process never leaves, without a library call per character.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

namespace {

// The part of dn that starts at pos, trimmed (as splitDN gives it); pos moves
// to the start of the next part, or to npos after the last one.
std::string_view nextPart(std::string_view dn, size_t& pos) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const size_t comma = dn.find(',', pos);
  std::string_view part = dn.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
  pos = comma == std::string_view::npos ? std::string_view::npos : comma + 1;
  const size_t b = part.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return part.substr(b, part.find_last_not_of(ws) - b + 1);
}

bool isDomainPart(const std::string& part) {
  const std::string l = LDAPUtil::toLower(part);
  return l.rfind("dc=", 0) == 0 || l.rfind("o=", 0) == 0;
}

}  // namespace

std::string LDAPUtil::toLower(std::string s) {
  for (char& c : s) c = lowerCase(c);
  return s;
}

std::string LDAPUtil::trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<uint8_t> LDAPUtil::responseOf(int32_t op) {
  switch (op) {
    case BIND_REQ: return BIND_RESP;
    case SEARCH_REQ: return SEARCH_DONE_RESP;
    case MODIFY_REQ: return MODIFY_RESP;
    case ADD_REQ: return ADD_RESP;
    case DEL_REQ: return DEL_RESP;
    case MODIFY_DN_REQ: return MODIFY_DN_RESP;
    case COMPARE_REQ: return COMPARE_RESP;
    case EXTENDED_REQ: return EXTENDED_RESP;
    default: return std::nullopt;
  }
}

std::string LDAPUtil::opName(int32_t op) {
  switch (op) {
    case BIND_REQ: return "BIND_REQ";
    case BIND_RESP: return "BIND_RESP";
    case UNBIND_REQ: return "UNBIND_REQ";
    case SEARCH_REQ: return "SEARCH_REQ";
    case SEARCH_ENTRY_RESP: return "SEARCH_ENTRY_RESP";
    case SEARCH_DONE_RESP: return "SEARCH_DONE_RESP";
    case MODIFY_REQ: return "MODIFY_REQ";
    case MODIFY_RESP: return "MODIFY_RESP";
    case ADD_REQ: return "ADD_REQ";
    case ADD_RESP: return "ADD_RESP";
    case DEL_REQ: return "DEL_REQ";
    case DEL_RESP: return "DEL_RESP";
    case MODIFY_DN_REQ: return "MODIFY_DN_REQ";
    case MODIFY_DN_RESP: return "MODIFY_DN_RESP";
    case COMPARE_REQ: return "COMPARE_REQ";
    case COMPARE_RESP: return "COMPARE_RESP";
    case ABANDON_REQ: return "ABANDON_REQ";
    case SEARCH_REF_RESP: return "SEARCH_REF_RESP";
    case EXTENDED_REQ: return "EXTENDED_REQ";
    case EXTENDED_RESP: return "EXTENDED_RESP";
    case INTERMEDIATE_RESP: return "INTERMEDIATE_RESP";
    default: return std::to_string(op);
  }
}

int32_t LDAPUtil::operationOf(const Asn1Node& message) {
  const Asn1Node* op = message.GetChildNode(1);
  return op ? op->TagValue() : kNoOperation;
}

std::string LDAPUtil::bindReqToString(const Asn1Node& message) {
  const BERDecoder d(message);
  return fmt::format("BindReq bindDN: {}, policyOID: {}, policyValue: {}, ldapVersion: {}", d.getString("/1/1"),
                     d.getString("/2/0/0"), d.getInt("/2/0/1"), d.getInt("/1/0"));
}

std::string LDAPUtil::bindRespToString(const Asn1Node& message) {
  const BERDecoder d(message);
  return fmt::format("BindResp resultCode: {}, macthedDN: {}, errorMessage: {}", d.getInt("/1/0"),
                     d.getString("/1/1"), d.getString("/1/2"));
}

std::vector<std::string> LDAPUtil::splitDN(const std::string& dn, bool skipDomain) {
  std::vector<std::string> out;
  for (const std::string& p : splitRaw(dn)) {
    std::string t = trim(p);
    if (skipDomain && isDomainPart(t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::pair<std::string, std::string> LDAPUtil::seperate(const std::string& text, const std::string& separator) {
  const size_t at = separator.empty() ? std::string::npos : text.find(separator);
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + separator.size())};
}

std::string LDAPUtil::getDC(const std::string& dn) {
  std::string out;
  for (const std::string& p : splitDN(dn)) {
    const std::string name = toLower(trim(seperate(p, "=").first));
    if (name != "dc" && name != "o") continue;
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

std::string LDAPUtil::getRDN(const std::string& dn, int n) {
  const auto parts = splitDN(dn);
  if (n < 1 || parts.size() < static_cast<size_t>(n)) return "";
  return parts[parts.size() - static_cast<size_t>(n)];
}

std::string LDAPUtil::getParentDN(const std::string& dn, int n) {
  const auto parts = splitDN(dn);
  if (n < 1 || parts.size() < static_cast<size_t>(n)) return "";
  return joinTail(parts, static_cast<size_t>(n) - 1);
}

std::string LDAPUtil::getEntryDN(const std::string& dn, int n) {
  const auto parts = splitDN(dn);
  const size_t count = n < 0 ? 0 : std::min(parts.size(), static_cast<size_t>(n));
  std::string out = joinTail(parts, count);
  const size_t b = out.find_first_not_of(',');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(',') - b + 1);
}

bool LDAPUtil::compareDN(const std::string& a, const std::string& b) {
  // Part by part in place: called for every entry of every search, it makes no copies.
  size_t pa = 0, pb = 0;
  while (pa != std::string::npos && pb != std::string::npos) {
    const std::string_view x = nextPart(a, pa), y = nextPart(b, pb);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (lowerCase(x[i]) != lowerCase(y[i])) return false;
  }
  return pa == pb;
}

bool LDAPUtil::compareSID(const std::string&, const std::string&) { return false; }

bool LDAPUtil::compareDNs(const std::vector<std::string>& dns, const std::string& dn) {
  return std::any_of(dns.begin(), dns.end(), [&](const std::string& d) { return compareDN(d, dn); });
}

bool LDAPUtil::compareBindDNs(const std::vector<std::string>& dns, const std::string& dn) {
  return std::any_of(dns.begin(), dns.end(), [&](const std::string& d) { return d == "*" || compareDN(d, dn); });
}

std::string LDAPUtil::normalizeDN(const std::string& dn) {
  std::string out;
  out.reserve(dn.size() + 8);
  for (size_t pos = 0; pos != std::string::npos;) {
    if (pos > 0) out += ", ";
    out += nextPart(dn, pos);
  }
  return out;
}

std::string LDAPUtil::foldDN(const std::string& dn) { return toLower(normalizeDN(dn)); }

std::string LDAPUtil::getUserFromBindDN(const std::string& dn) {
  if (dn.empty()) return "";
  const std::string first = splitDN(dn)[0];
  const auto [name, value] = seperate(first, "=");
  if (value.empty()) return first;
  return value;
}

std::string LDAPUtil::getUserFromSearchFiler(const LDAPSearchRequestFilter& root) {
  // Iterative depth-first walk: a filter tree is bounded when parsed, but the
  // walk does not rely on it.
  std::vector<const LDAPSearchRequestFilter*> stack{&root};
  while (!stack.empty()) {
    const LDAPSearchRequestFilter* f = stack.back();
    stack.pop_back();
    for (const auto& t : f->terms) {
      const std::string name = toLower(t.attributeName);
      if ((name == "cn" || name == "uid" || name == "samaccountname") && !t.value.empty()) return t.value;
    }
    for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(it->get());
  }
  return "";
}

namespace {

using Attributes = LDAPUtil::Attributes;
using BuiltEntries = std::vector<std::pair<std::string, Attributes>>;
// A DN cut at its commas, each part trimmed: splitDN as views of the DN's text.
using Parts = std::vector<std::string_view>;
using PartIt = Parts::const_iterator;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Parts partsOf(std::string_view dn) {
  Parts parts;
  for (size_t pos = 0; pos != std::string_view::npos;) parts.push_back(nextPart(dn, pos));
  return parts;
}

// The parts joined by ", ": normalizeDN of the DN they come from.
std::string joined(PartIt begin, PartIt end) {
  size_t size = 0;
  for (PartIt p = begin; p != end; ++p) size += p->size() + 2;
  std::string out;
  out.reserve(size);
  for (PartIt p = begin; p != end; ++p) {
    if (p != begin) out += ", ";
    out += *p;
  }
  return out;
}

// seperate(part, "=") of a single part.
std::pair<std::string, std::string> nameAndValue(std::string_view part) {
  const size_t at = part.find('=');
  if (at == std::string_view::npos) return {std::string(part), ""};
  return {std::string(part.substr(0, at)), std::string(part.substr(at + 1))};
}

// text equals lower (lower case) when folded: toLower(text) == lower, without a copy.
bool foldsTo(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (LDAPUtil::lowerCase(text[i]) != lower[i]) return false;
  return true;
}

// A part that getDC keeps: named dc or o.
bool isDomainName(std::string_view part) {
  const std::string_view name = trimmed(part.substr(0, part.find('=')));
  return foldsTo(name, "dc") || foldsTo(name, "o");
}

// The entries are built of attributes whose texts are moved in: braced lists
// would copy each text once more, and a directory is built at every bind.
LDAPUtil::Attributes::value_type attribute(std::string name, std::string value) {
  std::vector<std::string> values;
  values.push_back(std::move(value));
  return {std::move(name), std::move(values)};
}

LDAPUtil::Attributes::value_type objectClasses(std::initializer_list<const char*> names) {
  return {"objectclass", std::vector<std::string>(names.begin(), names.end())};
}

void appendValue(Attributes& attrs, std::string_view name, std::string_view value) {
  for (auto& [n, values] : attrs)
    if (n == name) {
      values.emplace_back(value);
      return;
    }
  attrs.push_back(attribute(std::string(name), std::string(value)));
}

// Entries in build order with the folded forms of their keys (foldDN: two DNs
// equal by compareDN are the same text, so that repeated DNs are found in a
// set: a reply may name thousands of groups). Keys are normalizeDN of the DNs,
// made from their parts once instead of by splitting texts again at each step.
struct Built {
  BuiltEntries entries;
  std::unordered_set<std::string> keys;
  // Adds the entry of the DN made of [begin, end) unless one is present; true when added.
  template <typename MakeAttributes>
  bool add(PartIt begin, PartIt end, MakeAttributes&& attributes) {
    std::string key = joined(begin, end);
    if (!keys.insert(LDAPUtil::toLower(key)).second) return false;
    entries.push_back({std::move(key), attributes()});
    return true;
  }
};

Attributes containerEntry(std::string_view firstPart, bool top) {
  auto [name, value] = nameAndValue(firstPart);
  const char* kind = "organizationalunit";
  if (top) {
    if (foldsTo(name, "dc")) kind = "domain";
    else if (foldsTo(name, "o")) kind = "organization";
    else return {};
  }
  Attributes attrs;
  attrs.reserve(2);
  attrs.push_back(attribute(std::move(name), std::move(value)));
  attrs.push_back(objectClasses({"top", kind}));
  return attrs;
}

Attributes userEntry(std::string_view firstPart, const std::vector<std::string>& variables) {
  auto [name, value] = nameAndValue(firstPart);
  Attributes attrs;
  attrs.reserve(2 + variables.size());
  attrs.push_back(attribute(std::move(name), std::move(value)));
  attrs.push_back(objectClasses({"top", "person", "organizationalPerson"}));
  std::unordered_set<std::string> groups;
  for (const std::string& v : variables) {
    // seperate(v, "=") as views: a reply carries a value per variable, each
    // copied only into the entry.
    const size_t at = v.find('=');
    const std::string_view vn = std::string_view(v).substr(0, at);
    const std::string_view vv = at == std::string::npos ? std::string_view() : std::string_view(v).substr(at + 1);
    // A group found both by a member search and by the user's own
    // attribute is listed once, like its entry.
    if (vn == "__GROUPDN__") {
      const Parts g = partsOf(vv);
      if (groups.insert(LDAPUtil::toLower(joined(g.begin(), g.end()))).second) appendValue(attrs, "memberOf", vv);
    } else {
      appendValue(attrs, vn, vv);
    }
  }
  return attrs;
}

// The containers above the entry of parts, as the getParentDN / getEntryDN
// texts of each level below its dc/o parts would give them.
void addContainers(Built& out, const Parts& parts, bool& topMade) {
  const size_t n = parts.size();
  const size_t d = std::max<size_t>(1, static_cast<size_t>(std::count_if(parts.begin(), parts.end(), isDomainName)));
  for (size_t k = d + 1; k <= n; ++k) {
    // The last k - 1 parts; joined by "," they are empty only as one empty part.
    const PartIt top = parts.end() - static_cast<std::ptrdiff_t>(k - 1);
    if (!topMade && !(k == 2 && top->empty()))
      topMade = out.add(top, parts.end(), [&] { return containerEntry(*top, true); });
    // The last k parts without the empty ones at either end (the commas that getEntryDN strips).
    PartIt begin = parts.end() - static_cast<std::ptrdiff_t>(k), end = parts.end();
    while (begin != end && begin->empty()) ++begin;
    while (end != begin && (end - 1)->empty()) --end;
    if (begin != end) out.add(begin, end, [&] { return containerEntry(*begin, false); });
  }
}

}  // namespace

std::vector<std::pair<std::string, LDAPUtil::Attributes>> LDAPUtil::buildLDAPTree(
    const std::vector<std::string>& dns, const std::vector<std::string>& variables) {
  Built out;
  std::vector<Parts> added;  // of the user and group entries, for their containers
  for (size_t i = 0; i < dns.size(); ++i) {
    Parts parts = partsOf(dns[i]);
    // A DN named twice keeps its first entry.
    const bool isNew = out.add(parts.begin(), parts.end(), [&] {
      if (i == 0) return userEntry(parts.front(), variables);
      auto [name, value] = nameAndValue(parts.front());
      Attributes attrs;
      attrs.reserve(3);
      attrs.push_back(attribute(std::move(name), std::move(value)));
      attrs.push_back(objectClasses({"top", "group"}));
      attrs.push_back(attribute("member", dns[0]));
      return attrs;
    });
    if (isNew) added.push_back(std::move(parts));
  }
  bool topMade = false;
  for (const Parts& parts : added) addContainers(out, parts, topMade);
  return std::move(out.entries);
}

}  // namespace asx
