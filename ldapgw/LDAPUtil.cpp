#include "ldapgw/LDAPUtil.h"

#include <fmt/format.h>

#include <algorithm>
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

bool isDomainPart(const std::string& part) {
  const std::string l = LDAPUtil::toLower(part);
  return l.rfind("dc=", 0) == 0 || l.rfind("o=", 0) == 0;
}

}  // namespace

std::string LDAPUtil::toLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string LDAPUtil::trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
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
  const auto pa = splitRaw(toLower(a));
  const auto pb = splitRaw(toLower(b));
  if (pa.size() != pb.size()) return false;
  for (size_t i = 0; i < pa.size(); ++i)
    if (trim(pa[i]) != trim(pb[i])) return false;
  return true;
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
  const auto parts = splitDN(dn);
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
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

void appendValue(Attributes& attrs, const std::string& name, const std::string& value) {
  for (auto& [n, values] : attrs)
    if (n == name) {
      values.push_back(value);
      return;
    }
  attrs.push_back({name, {value}});
}

// The form in which two DNs equal by compareDN are the same text, so that
// repeated DNs are found in a set: a reply may name thousands of groups.
std::string canonicalDN(const std::string& dn) { return LDAPUtil::normalizeDN(LDAPUtil::toLower(dn)); }

// Entries in build order with the canonical forms of their keys.
struct Built {
  BuiltEntries entries;
  std::unordered_set<std::string> keys;
  bool has(const std::string& dn) const { return keys.count(canonicalDN(dn)) != 0; }
  void add(const std::string& key, Attributes attrs) {
    keys.insert(canonicalDN(key));
    entries.push_back({key, std::move(attrs)});
  }
};

// The attribute of a DN's first part: ("uid", "jdoe") for "uid=jdoe,...".
std::pair<std::string, std::string> firstPart(const std::string& dn) {
  return LDAPUtil::seperate(LDAPUtil::splitDN(dn).front(), "=");
}

Attributes containerEntry(const std::string& dn, bool top) {
  const auto [name, value] = firstPart(dn);
  const std::string lower = LDAPUtil::toLower(name);
  if (top) {
    if (lower == "dc") return {{name, {value}}, {"objectclass", {"top", "domain"}}};
    if (lower == "o") return {{name, {value}}, {"objectclass", {"top", "organization"}}};
    return {};
  }
  return {{name, {value}}, {"objectclass", {"top", "organizationalunit"}}};
}

}  // namespace

std::vector<std::pair<std::string, LDAPUtil::Attributes>> LDAPUtil::buildLDAPTree(
    const std::vector<std::string>& dns, const std::vector<std::string>& variables) {
  Built out;
  for (size_t i = 0; i < dns.size(); ++i) {
    if (out.has(dns[i])) continue;  // a DN named twice keeps its first entry
    const auto [name, value] = firstPart(dns[i]);
    Attributes attrs{{name, {value}}};
    if (i == 0) {
      attrs.push_back({"objectclass", {"top", "person", "organizationalPerson"}});
      std::unordered_set<std::string> groups;
      for (const std::string& v : variables) {
        const auto [vn, vv] = seperate(v, "=");
        // A group found both by a member search and by the user's own
        // attribute is listed once, like its entry.
        if (vn == "__GROUPDN__") {
          if (groups.insert(canonicalDN(vv)).second) appendValue(attrs, "memberOf", vv);
        } else {
          appendValue(attrs, vn, vv);
        }
      }
    } else {
      attrs.push_back({"objectclass", {"top", "group"}});
      attrs.push_back({"member", {dns[0]}});
    }
    out.add(normalizeDN(dns[i]), std::move(attrs));
  }
  std::vector<std::string> keys;
  for (const auto& e : out.entries) keys.push_back(e.first);
  bool topMade = false;
  for (const std::string& key : keys) {
    const int d = static_cast<int>(splitDN(getDC(key)).size());
    const int n = static_cast<int>(splitDN(key).size());
    for (int k = d + 1; k <= n; ++k) {
      const std::string top = getParentDN(key, k);
      if (!top.empty() && !topMade && !out.has(top)) {
        out.add(normalizeDN(top), containerEntry(top, true));
        topMade = true;
      }
      const std::string mid = getEntryDN(key, k);
      if (!mid.empty() && !out.has(mid)) out.add(normalizeDN(mid), containerEntry(mid, false));
    }
  }
  return std::move(out.entries);
}

}  // namespace asx
