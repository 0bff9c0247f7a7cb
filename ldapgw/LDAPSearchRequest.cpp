/*
 * Turns a BER-encoded search message into a request with a filter tree, runs that filter over the
 * entries of an LDAPTree, and renders both as text. There are two evaluators over one term
 * comparison: search fills the matched list of each term and searchEval then combines those lists
 * bottom-up, so search has to run first on the same entries; searchEach tests entry by entry and
 * writes nothing into the filter. Both fold a term's name and value once, before walking the
 * entries. searchExec collects what searchEach visits and applies the size limit, and compareExec
 * reuses the equality of the filters for one entry.
 */
#include "ldapgw/LDAPSearchRequest.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/ber/Asn1Util.h"
#include "common/ber/BERDecoder.h"
#include "common/util/Error.h"
#include "common/util/WildCard.h"
#include "ldapgw/LDAPCaseFold.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

namespace {

using Filter = LDAPSearchRequestFilter;

// The class is in the top two bits of a BER identifier octet, so tags are masked with 0xC0 before
// the comparison: 0xA3 and 0x87 both give 0x80.
constexpr uint8_t kContext = 0x80;
constexpr uint8_t kOctetString = 0x04;

// One fixed text for any value, so that not even the length of a password shows. As a std::string
// it can be bound to the same reference as a term's value in toString, without a copy.
const std::string kHiddenAssertion = "********";

// Being noreturn, it ends the parse at the call: the lines after a check may rely on the checked
// condition.
[[noreturn]] void unsupported(const std::string& what) { throw Error("Unknown LDAPSearchRequestFilter " + what); }

// A part of a substring pattern's text: its own asterisks and backslashes escaped.
std::string escapedPart(const std::string& part) {
  std::string out;
  for (char c : part) {
    // The backslash is escaped as well, or two different parts could give one text: a*b becomes
    // a\2ab, while a part that literally reads a\2ab becomes a\5c2ab.
    if (c == '*') out += "\\2a";
    else if (c == '\\') out += "\\5c";
    else out += c;
  }
  return out;
}

// The parts of a SubstringFilter's choices: initial, any..., final.
std::vector<std::string> substringParts(const Asn1Node& choices) {
  // The first slot is reserved for the initial part and the final one is appended last, so there
  // are at least two parts whatever was sent. Initial "ab" and any "c" without a final give {"ab",
  // "c", ""}; no choices at all give {"", ""}.
  std::vector<std::string> parts{""};
  std::string final;
  for (size_t i = 0; i < choices.ChildNodeCount(); ++i) {
    const Asn1Node& c = *choices.GetChildNode(static_cast<int64_t>(i));
    switch (c.TagValue()) {
      // A repeated initial or final replaces the earlier one. Other choice numbers are skipped
      // without an error.
      case 0: parts.front() = c.asString(); break;
      case 1: parts.push_back(c.asString()); break;
      case 2: final = c.asString(); break;
      default: break;
    }
  }
  parts.push_back(std::move(final));
  return parts;
}

// {"ab", "c", ""} gives "ab*c*", and {"", ""} gives "*".
std::string patternOf(const std::vector<std::string>& parts) {
  std::string p;
  for (size_t i = 0; i < parts.size(); ++i) p += (i ? "*" : "") + escapedPart(parts[i]);
  return p;
}

// The braces fill the entry by position, so they must follow the field order of
// LDAPSearchRequestFilterEntry. The term stores the address of f, which therefore has to stay
// where it is, and the returned reference holds only until the next term is added to f.
LDAPSearchRequestFilterEntry& addTerm(Filter& f, int32_t kind, std::string name, std::string value) {
  f.terms.push_back({std::move(name), std::move(value), {}, &f, kind, {}, {}, false});
  return f.terms.back();
}

void addSubstrings(Filter& f, std::string name, const Asn1Node& choices) {
  std::vector<std::string> parts = substringParts(choices);
  // Built before parts is moved into the term. The pattern text serves toString and match; entries
  // are compared by the parts.
  std::string pattern = patternOf(parts);
  addTerm(f, Filter::SUBSTRINGS, std::move(name), std::move(pattern)).parts = std::move(parts);
}

// MatchingRuleAssertion: [1] rule, [2] type, [3] value, [4] dnAttributes.
void addExtensible(Filter& f, const Asn1Node& e) {
  std::string rule, type, value;
  // An empty value is a valid assertion, so a flag rather than value.empty() tells whether one was
  // sent.
  bool dnAttributes = false, hasValue = false;
  for (size_t i = 0; i < e.ChildNodeCount(); ++i) {
    const Asn1Node& c = *e.GetChildNode(static_cast<int64_t>(i));
    // The class is checked before the number is used: an OCTET STRING has number 4 too and would
    // otherwise be read as dnAttributes.
    if ((c.TagOnly() & 0xC0) != kContext) unsupported(fmt::format("extensible child tag {}", c.tagByte()));
    switch (c.TagValue()) {
      case 1: rule = c.asString(); break;
      case 2: type = c.asString(); break;
      case 3:
        value = c.asString();
        hasValue = true;
        break;
      // Any non-zero octet is true, as BER has it for booleans; empty content counts as false.
      case 4: dnAttributes = !c.asString().empty() && c.asString().front() != 0; break;
      default: unsupported(fmt::format("extensible child {}", c.TagValue()));
    }
  }
  if (!hasValue) unsupported("extensible match without a value");
  auto& t = addTerm(f, Filter::EXTENSIBLE, std::move(type), std::move(value));
  t.matchingRule = std::move(rule);
  t.dnAttributes = dnAttributes;
}

// Declared ahead because parseNode and parseChild call each other.
std::unique_ptr<Filter> parseNode(const Asn1Node& e, size_t depth);

// Adds one context-tagged element to f. And, or and not become child nodes; an assertion becomes a
// term of f itself, so (&(a=1)(b=2)) is one node with two terms. Terms and children are kept in
// separate lists, so the order in which the two kinds were mixed is not preserved.
void parseChild(Filter& f, const Asn1Node& c, size_t depth) {
  const uint8_t n = c.TagValue();
  if (n == 0 || n == 1 || n == 2) {
    f.children.push_back(parseNode(c, depth + 1));
    return;
  }
  if (n == Filter::PRESENT) {
    addTerm(f, n, c.asString(), "");
    return;
  }
  if (n == Filter::EXTENSIBLE) {
    addExtensible(f, c);
    return;
  }
  // What gets past this check is 3, 4, 5, 6 or 8, the choices made of two elements; 0 to 2, 7 and
  // 9 have returned above.
  if (n < 3 || n > 8) unsupported(fmt::format("child op {}", n));
  // Must come before the two dereferences below, which need both children to exist.
  if (c.ChildNodeCount() != 2) unsupported(fmt::format("nc.ChildNodeCount != 2 {}", c.ChildNodeCount()));
  const Asn1Node& na = *c.GetChildNode(0);
  const Asn1Node& nv = *c.GetChildNode(1);
  if (n != Filter::SUBSTRINGS) {
    if (na.tagByte() != kOctetString || nv.tagByte() != kOctetString)
      unsupported(fmt::format("na.Tag != 4 || nv.Tag != 4 {} {}", na.tagByte(), nv.tagByte()));
    addTerm(f, n, na.asString(), nv.asString());
    return;
  }
  // The tag of nv is not compared here, as it holds the list of substring choices and not an octet
  // string.
  if (na.tagByte() != kOctetString)
    unsupported(fmt::format("substring na.Tag != Asn1Tag.OCTET_STRING {}", na.tagByte()));
  addSubstrings(f, na.asString(), nv);
}

std::unique_ptr<Filter> parseNode(const Asn1Node& e, size_t depth) {
  // Bounds the recursion here and, with it, that of every later walk over the parsed tree. The
  // root has depth 0, so with a limit of 32 the deepest node accepted has depth 31.
  if (depth >= Filter::kMaxDepth) throw Error("LDAPSearchRequestFilter nested too deeply");
  if ((e.TagOnly() & 0xC0) != kContext) unsupported(fmt::format("tag {}", e.tagByte()));
  const uint8_t op = e.TagValue();
  if (op > Filter::EXTENSIBLE) unsupported(fmt::format("op {}", op));
  auto f = std::make_unique<Filter>();
  f->operation = op;
  // A presence element has no children: its content is the attribute name.
  if (op == Filter::PRESENT) {
    addTerm(*f, op, e.asString(), "");
    return f;
  }
  if (op == Filter::EXTENSIBLE) {
    addExtensible(*f, e);
    return f;
  }
  const size_t count = e.ChildNodeCount();
  for (size_t i = 0; i < count; ++i) {
    const Asn1Node& c = *e.GetChildNode(static_cast<int64_t>(i));
    if ((c.TagOnly() & 0xC0) == kContext) {
      parseChild(*f, c, depth);
      continue;
    }
    if (c.tagByte() != kOctetString) unsupported(fmt::format("child tag {}", c.TagOnly()));
    // The attribute and its value (or substring choices) of a filter that is one assertion.
    const Asn1Node* next = e.GetChildNode(static_cast<int64_t>(i) + 1);
    // The form of the second element decides: anything but an octet string is read as a list of
    // substring choices.
    if (next && next->tagByte() != kOctetString) {
      addSubstrings(*f, c.asString(), *next);
    } else {
      // An attribute and value placed directly inside an and, or or not count as equality;
      // otherwise the term takes the number of the node. A missing second element gives an empty
      // value.
      const int32_t kind = op >= Filter::EQUALITY ? int32_t{op} : int32_t{Filter::EQUALITY};
      addTerm(*f, kind, c.asString(), next ? next->asString() : "");
    }
    // Skips the second element of the pair, which has just been used.
    ++i;
  }
  return f;
}

// The text a value stands for: Base64-marked values decoded.
std::string textOf(const std::string& value) {
  static const std::string marker = kBinaryValueMarker;
  if (!value.starts_with(marker)) return value;
  try {
    const std::vector<uint8_t> bytes = decodeBase64Strict(value.substr(marker.size()));
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    // Text that has the marker but does not decode is compared as it stands, marker included.
    return value;
  }
}

// A decimal integer of at most 18 digits (so that it fits), with an optional sign.
std::optional<int64_t> integerOf(std::string_view s) {
  // A lone "-" has no digits and is refused. The largest number of 18 digits, 999999999999999999,
  // is below the int64_t maximum, which has 19.
  const size_t digits = s.size() - (s.starts_with('-') ? 1 : 0);
  if (digits == 0 || digits > 18) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing has to reach the end: "12a" stops at the a and is not an integer. from_chars takes no
  // leading plus, so "+5" is not one either.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Equality goes through equalityMatches, Exact compares the decoded text byte for byte, and
// Unknown matches no value.
enum class Rule { Equality, Exact, Unknown };

// The matching rules an extensible match may name (names or OIDs); none: the attribute's equality.
Rule ruleOf(const std::string& rule) {
  // The rule is lowered before the lookup, so names added to these sets must be in lower case. The
  // empty name is what a filter without a rule gives.
  static const std::unordered_set<std::string> equality{
      "", "caseignorematch", "2.5.13.2", "caseignoreia5match", "1.3.6.1.4.1.1466.109.114.2",
      "distinguishednamematch", "2.5.13.1", "numericstringmatch", "2.5.13.8", "objectidentifiermatch", "2.5.13.0"};
  static const std::unordered_set<std::string> exact{"caseexactmatch", "2.5.13.5", "caseexactia5match",
                                                     "1.3.6.1.4.1.1466.109.114.1", "octetstringmatch", "2.5.13.17"};
  const std::string r = LDAPUtil::toLower(rule);
  if (equality.count(r)) return Rule::Equality;
  if (exact.count(r)) return Rule::Exact;
  return Rule::Unknown;
}

// One term, made ready for comparing against many values: folded once.
struct PreparedTerm {
  // A reference, not a copy: the term must outlive this object, and the vector that holds it must
  // not grow meanwhile.
  const LDAPSearchRequestFilterEntry& term;
  std::string lowerName;  // the attribute name in lower case
  std::string folded;     // the assertion value folded
  std::vector<std::string> foldedParts;
  // Set only for the two ordering kinds, and only when the assertion value is an integer; without
  // it the order is that of the folded text.
  std::optional<int64_t> number;
  Rule rule = Rule::Equality;

  explicit PreparedTerm(const LDAPSearchRequestFilterEntry& t)
      : term(t), lowerName(LDAPUtil::toLower(t.attributeName)), folded(LDAPCaseFold::fold(t.value)) {
    for (const auto& p : t.parts) foldedParts.push_back(LDAPCaseFold::fold(p));
    if (t.kind == Filter::GREATER_OR_EQUAL || t.kind == Filter::LESS_OR_EQUAL) number = integerOf(t.value);
    if (t.kind == Filter::EXTENSIBLE) rule = ruleOf(t.matchingRule);
  }
};

// The folded value holds the parts in order: the first at its start, the last at its end.
bool substringsMatch(const std::string& v, const std::vector<std::string>& parts) {
  // A substrings term made from a plain value has no parts and so matches nothing.
  if (parts.size() < 2) return false;
  const std::string& first = parts.front();
  const std::string& last = parts.back();
  // The length test keeps the first and last part from sharing characters: "aba" starts with "ab"
  // and ends with "ba", but has 3 characters where 4 are needed.
  if (v.size() < first.size() + last.size() || !v.starts_with(first) || !v.ends_with(last)) return false;
  size_t at = first.size();
  const size_t end = v.size() - last.size();
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    // Taking the leftmost hit leaves the most room for the parts that follow, so no backtracking
    // is needed. A hit must also end before the last part begins: for "abc" and the parts "a",
    // "c", "c", end is 2 and the middle "c" would end at 3, so there is no match.
    const size_t found = v.find(parts[i], at);
    if (found == std::string::npos || found + parts[i].size() > end) return false;
    at = found + parts[i].size();
  }
  return true;
}

// A SID is compared with the assertion value as sent, not the folded one. Every other attribute
// goes through compareDN, whether or not it holds DNs, so a change there alters all equality
// matches.
bool equalityMatches(const PreparedTerm& p, const std::string& text) {
  if (p.lowerName == "objectsid") return LDAPUtil::compareSID(text, p.term.value);
  return LDAPUtil::compareDN(LDAPCaseFold::fold(text), p.folded);
}

// The stored value is decoded and folded on each call, while the term's side was prepared once.
// Presence does not get here, since termMatchesEntry answers it from the attribute name.
bool valueMatches(const PreparedTerm& p, const std::string& stored) {
  const std::string text = textOf(stored);
  switch (p.term.kind) {
    case Filter::SUBSTRINGS: return substringsMatch(LDAPCaseFold::fold(text), p.foldedParts);
    case Filter::GREATER_OR_EQUAL:
    case Filter::LESS_OR_EQUAL: {
      int order;
      // Each stored value chooses its own way of ordering. Against the assertion 9, a stored "10"
      // is greater as a number, though it would sort lower as text; a stored "abc" is compared as
      // text.
      const auto n = p.number ? integerOf(text) : std::nullopt;
      if (n) order = *n < *p.number ? -1 : *n > *p.number ? 1 : 0;
      else order = LDAPCaseFold::fold(text).compare(p.folded);
      return p.term.kind == Filter::GREATER_OR_EQUAL ? order >= 0 : order <= 0;
    }
    case Filter::EXTENSIBLE:
      if (p.rule == Rule::Unknown) return false;
      if (p.rule == Rule::Exact) return text == p.term.value;
      return equalityMatches(p, text);
    default: return equalityMatches(p, text);  // equality, approximate
  }
}

// toLower(name) == lower, without a copy of name.
bool lowersTo(const std::string& name, const std::string& lower) {
  // Only name is lowered here, so lower has to come in lower case already.
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (LDAPUtil::lowerCase(name[i]) != lower[i]) return false;
  return true;
}

// The DN lists of a node's children, then of its terms, in order.
std::vector<const std::vector<std::string>*> operandLists(const Filter& f) {
  // The pointers lead into the filter's own lists, which must be filled before and not changed in
  // size while the pointers are in use, except through the node's own result.
  std::vector<const std::vector<std::string>*> lists;
  for (const auto& c : f.children) lists.push_back(&c->result);
  for (const auto& t : f.terms) lists.push_back(&t.matched);
  return lists;
}

// With keepMembers the outcome is an intersection, without it a difference; the order of dns is
// kept either way. DNs are compared as exact strings, which works because the lists are drawn from
// the same entry keys.
void keepOnly(std::vector<std::string>& dns, const std::vector<std::string>& list, bool keepMembers) {
  const std::unordered_set<std::string> in(list.begin(), list.end());
  std::erase_if(dns, [&](const std::string& d) { return (in.count(d) != 0) != keepMembers; });
}

bool askedFor(const LDAPSearchRequest& r, const std::string& name) {
  // An empty list asks for every attribute, as "*" does. The requested names are compared without
  // lowering them, so a request built by hand must hold them in lower case.
  if (r.attributes.empty()) return true;
  const std::string lower = LDAPUtil::toLower(name);
  for (const auto& a : r.attributes)
    if (a == "*" || a == lower) return true;
  return false;
}

// Whether dn's parts end with base's parts; depthDelta: exact extra parts, or -1 for any.
bool below(const std::vector<std::string>& dn, const std::vector<std::string>& base, bool exactlyOneMore) {
  // The size test also keeps the subtraction below from wrapping. For a DN of 3 parts and a base
  // of 2, off is 1 and the last two parts are compared. Without exactlyOneMore the base itself
  // passes too.
  if (exactlyOneMore ? dn.size() != base.size() + 1 : dn.size() < base.size()) return false;
  const size_t off = dn.size() - base.size();
  for (size_t i = 0; i < base.size(); ++i)
    if (!LDAPUtil::compareDN(dn[off + i], base[i])) return false;
  return true;
}

// The base is an entry, a naming context, or lies above entries (a
// container that LDIF files may leave out).
bool baseExists(const LDAPTree& tree, const std::string& base) {
  // The naming contexts are tried first, since the fallback splits the DN of one entry after
  // another until it finds one at or below the base.
  if (LDAPUtil::compareDNs(tree.namingContexts(), base)) return true;
  const auto parts = LDAPUtil::splitDN(base);
  for (const auto& [dn, entry] : tree.entries())
    if (dn != LDAPTree::kBaseKey && below(LDAPUtil::splitDN(dn), parts, false)) return true;
  return false;
}

}  // namespace

std::string LDAPSearchRequestFilter::toString() const {
  if (matchesAll()) return "(objectClass=*)";
  // A node that is one assertion gets no bracket of its own, as its term brings one. An or without
  // operands gives "(|)".
  std::string s = operation == AND ? "(&" : operation == OR ? "(|" : operation == NOT ? "(!" : "";
  for (const auto& t : terms) {
    // The text is for logs: an assertion on a password shows no value.
    const std::string& value = Asn1Util::isPasswordAttribute(t.attributeName) ? kHiddenAssertion : t.value;
    switch (t.kind) {
      case GREATER_OR_EQUAL: s += "(" + t.attributeName + ">=" + value + ")"; break;
      case LESS_OR_EQUAL: s += "(" + t.attributeName + "<=" + value + ")"; break;
      case APPROX: s += "(" + t.attributeName + "~=" + value + ")"; break;
      case PRESENT: s += "(" + t.attributeName + "=*)"; break;
      case EXTENSIBLE:
        s += "(" + t.attributeName + (t.dnAttributes ? ":dn" : "") +
             (t.matchingRule.empty() ? "" : ":" + t.matchingRule) + ":=" + value + ")";
        break;
      default: s += "(" + t.attributeName + "=" + value + ")"; break;
    }
  }
  for (const auto& c : children) s += c->toString();
  if (operation == AND || operation == OR || operation == NOT) s += ")";
  return s;
}

// Compares attribute names and values exactly, so (CN=a) and (cn=a) differ, and so do the same
// terms in another order. The parts need no comparison: the escaping in the pattern text already
// tells "a*b" as one part from "a" and "b" as two.
bool LDAPSearchRequestFilter::match(const LDAPSearchRequestFilter& o) const {
  if (operation != o.operation || terms.size() != o.terms.size() || children.size() != o.children.size())
    return false;
  for (size_t i = 0; i < terms.size(); ++i)
    if (terms[i].kind != o.terms[i].kind || terms[i].attributeName != o.terms[i].attributeName ||
        terms[i].value != o.terms[i].value || terms[i].matchingRule != o.terms[i].matchingRule ||
        terms[i].dnAttributes != o.terms[i].dnAttributes)
      return false;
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
  // The node is looked up first, so that a message without this element reads as false.
  r.typesOnly = m.GetDescendantNodeByPath("/1/5") && d.getBool("/1/5");
  if (const Asn1Node* f = m.GetDescendantNodeByPath("/1/6")) {
    // For a presence filter the content is the attribute name. Keeping the default node means that
    // entries without an objectClass attribute are selected too, and that no attributes have to be
    // compared.
    if (LDAPUtil::toLower(f->asString()) != "objectclass") r.filter = parseFilter(*f);
  }
  // The number of names is not asked for: the first empty string ends the list.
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

// Only lowers the case; the asterisks stay in place for wildCardMatches to interpret.
std::string LDAPSearchRequest::WildCardToRegular(const std::string& pattern) { return LDAPUtil::toLower(pattern); }

// Filter terms do not pass through here. They match by their parts, where an asterisk inside a
// part is an ordinary character.
bool LDAPSearchRequest::wildcardMatch(const std::string& patternIn, const std::string& valueIn) {
  return wildCardMatches(WildCardToRegular(patternIn), LDAPUtil::toLower(valueIn));
}

namespace {

bool termMatchesEntry(const PreparedTerm& p, const std::string& dn, const LDAPTree::Entry& entry) {
  const auto& t = p.term;
  // An extensible match without a type looks at every attribute.
  const bool anyAttribute = t.kind == Filter::EXTENSIBLE && t.attributeName.empty();
  // With neither a type nor a rule there is nothing to compare by, so the term matches no entry.
  if (t.kind == Filter::EXTENSIBLE && anyAttribute && t.matchingRule.empty()) return false;
  for (const auto& [name, values] : entry) {
    if (!anyAttribute && !lowersTo(name, p.lowerName)) continue;
    // The name alone decides: an attribute with an empty value list still counts as present.
    if (t.kind == Filter::PRESENT) return true;
    for (const auto& v : values)
      if (valueMatches(p, v)) return true;
  }
  // All parts of the DN are looked at, not just the first: (ou:dn:=Sales) can match
  // cn=a,ou=Sales,dc=c even if the entry has no ou attribute. The root key is left out, as it is
  // not a DN.
  if (t.kind == Filter::EXTENSIBLE && t.dnAttributes && dn != LDAPTree::kBaseKey) {
    for (const std::string& part : LDAPUtil::splitDN(dn)) {
      const auto [name, value] = LDAPUtil::seperate(part, "=");
      if ((anyAttribute || lowersTo(LDAPUtil::trim(name), p.lowerName)) && valueMatches(p, LDAPUtil::trim(value)))
        return true;
    }
  }
  return false;
}

}  // namespace

// Walks all entries once for each term, without stopping early when another term has already
// settled the outcome. Old matches are cleared, so a filter can be searched again.
void LDAPSearchRequest::search(const LDAPTree::Entries& entries, Filter& filter, Clock::time_point deadline) {
  size_t steps = 0;
  for (auto& term : filter.terms) {
    term.matched.clear();
    const PreparedTerm prepared(term);
    for (const auto& [dn, entry] : entries) {
      // Reads the clock on every 1024th step only, as this is the innermost loop. When it throws,
      // the matched lists are left partly filled and must not be given to searchEval.
      if ((++steps & 1023) == 0 && Clock::now() > deadline) throw TimeLimitReached{};
      if (termMatchesEntry(prepared, dn, entry)) term.matched.push_back(dn);
    }
  }
  for (auto& c : filter.children) search(entries, *c, deadline);
}

void LDAPSearchRequest::searchEval(const LDAPTree::Entries& entries, Filter& f) {
  f.result.clear();
  // Answered before any operand is looked at. After this, an or is the only node that can have no
  // operands.
  if (f.matchesAll()) {
    for (const auto& e : entries) f.result.push_back(e.first);
    return;
  }
  for (auto& c : f.children) searchEval(entries, *c);
  const auto lists = operandLists(f);
  switch (f.operation) {
    case Filter::OR: {
      // Keeps the first occurrence of each DN, so the result follows the operands, children before
      // terms, and not the order of the tree.
      std::unordered_set<std::string> seen;
      for (const auto* l : lists)
        for (const auto& dn : *l)
          if (seen.insert(dn).second) f.result.push_back(dn);
      break;
    }
    case Filter::AND:
    case Filter::EQUALITY:
    case Filter::SUBSTRINGS:
    case Filter::GREATER_OR_EQUAL:
    case Filter::LESS_OR_EQUAL:
    case Filter::PRESENT:
    case Filter::APPROX:
    case Filter::EXTENSIBLE: {
      std::unordered_set<std::string> seen;
      // front() is valid because a node of these kinds without operands was answered by matchesAll
      // above.
      for (const auto& dn : *lists.front())
        if (seen.insert(dn).second) f.result.push_back(dn);
      for (const auto* l : lists) keepOnly(f.result, *l, true);
      break;
    }
    case Filter::NOT:
      // Starts from all entries and removes the members of each operand, so several operands under
      // one not mean that none of them holds.
      for (const auto& e : entries) f.result.push_back(e.first);
      for (const auto* l : lists) keepOnly(f.result, *l, false);
      break;
    // Leaves the result empty. parseNode rejects numbers above EXTENSIBLE, so a parsed filter does
    // not get here.
    default:
      break;
  }
}

namespace {

// A filter node made ready for testing one entry after another: its terms folded once.
struct PreparedNode {
  // Refers to the filter, which must outlive this node and keep its terms unchanged.
  const Filter& filter;
  std::vector<PreparedTerm> terms;
  // A vector of the type being defined is allowed as a member since C++17.
  std::vector<PreparedNode> children;

  explicit PreparedNode(const Filter& f) : filter(f) {
    terms.reserve(f.terms.size());
    for (const auto& t : f.terms) terms.emplace_back(t);
    children.reserve(f.children.size());
    for (const auto& c : f.children) children.emplace_back(*c);
  }
};

// What searchEval decides for one entry: the node's operands are its
// children, then its terms; OR any, NOT none, every other kind all.
bool nodeMatches(const PreparedNode& n, const std::string& dn, const LDAPTree::Entry& entry) {
  if (n.filter.matchesAll()) return true;
  // Numbers the operands in one sequence: with 2 children and 3 terms, index 2 is the first term.
  const auto operand = [&](size_t i) {
    return i < n.children.size() ? nodeMatches(n.children[i], dn, entry)
                                 : termMatchesEntry(n.terms[i - n.children.size()], dn, entry);
  };
  const size_t count = n.children.size() + n.terms.size();
  switch (n.filter.operation) {
    // Without operands the loop does not run, so an empty or is false, in line with matchesAll.
    case Filter::OR:
      for (size_t i = 0; i < count; ++i)
        if (operand(i)) return true;
      return false;
    case Filter::NOT:
      for (size_t i = 0; i < count; ++i)
        if (operand(i)) return false;
      return true;
    default:  // AND, and a node that is one assertion
      for (size_t i = 0; i < count; ++i)
        if (!operand(i)) return false;
      return true;
  }
}

}  // namespace

LDAPResult LDAPSearchRequest::searchEach(const LDAPSearchRequest& r, const LDAPTree* tree, bool anonymous,
                                         const Visitor& visit, bool distinctDNs) {
  if (!tree) return {};
  // Comes before the base check and returns the same empty success for every other request;
  // otherwise noSuchObject would tell an anonymous client which bases exist.
  if (anonymous && !(r.scope == 0 && r.baseObject.empty())) return {};
  if (!r.baseObject.empty() && !baseExists(*tree, r.baseObject))
    return {LDAPResult::noSuchObject, "", "No such base: " + r.baseObject};
  // Needed because the scope test below treats whatever is neither 0 nor 1 as a subtree search.
  if (r.scope < 0 || r.scope > 2) return {};
  const Clock::time_point deadline =
      r.timeLimit > 0 ? Clock::now() + std::chrono::seconds(r.timeLimit) : Clock::time_point::max();
  // The request's filter must not be null here; a default or parsed request has one.
  const PreparedNode filter(*r.filter);
  const auto base = LDAPUtil::splitDN(r.baseObject);
  std::unordered_map<std::string, const LDAPTree::Entry*> firstByDN;  // LDAPTree::getObject
  // try_emplace keeps the entry that comes first among keys with the same folded DN. The map
  // points into the tree, which must not change during the search.
  if (r.scope == 1 && !distinctDNs)
    for (const auto& [dn, entry] : tree->entries()) firstByDN.try_emplace(LDAPUtil::foldDN(dn), &entry);
  size_t steps = 0;
  for (const auto& [dn, entry] : tree->entries()) {
    // The time spent inside visit counts as well. Entries visited before the limit stay delivered,
    // and the result code tells that the answer is incomplete.
    if ((++steps & 255) == 0 && Clock::now() > deadline) return {LDAPResult::timeLimitExceeded, "", "Time limit exceeded"};
    // BASE takes the entry that equals the base, or the root key for an empty base. ONE_LEVEL
    // wants exactly one part more than the base; SUBTREE takes the base and everything under it.
    // Both leave out the root key.
    const bool inScope = r.scope == 0 ? LDAPUtil::compareDN(dn, r.baseObject) ||
                                            (dn == LDAPTree::kBaseKey && r.baseObject.empty())
                                      : dn != LDAPTree::kBaseKey && below(LDAPUtil::splitDN(dn), base, r.scope == 1);
    if (!inScope || !nodeMatches(filter, dn, entry)) continue;
    // The filter was tested on this entry, but the answer may be an earlier one with the same DN.
    // at() finds a match because every key was indexed above.
    const LDAPTree::Entry& answer = firstByDN.empty() ? entry : *firstByDN.at(LDAPUtil::foldDN(dn));
    // A stop by the visitor still returns success; the caller has to remember why it stopped.
    if (!visit(dn, answer)) break;
  }
  return {};
}

LDAPSearchResult LDAPSearchRequest::searchExec(LDAPSearchRequest& r, const LDAPTree* tree, bool anonymous) {
  LDAPSearchResult out;
  bool cut = false;
  out.result = searchEach(r, tree, anonymous, [&](const std::string& dn, const LDAPTree::Entry& entry) {
    // Checked before adding, so the limit counts as exceeded only when a further entry matches:
    // with a limit of 2, two matches end in success and a third sets cut.
    if (r.sizeLimit > 0 && out.entries.size() >= static_cast<size_t>(r.sizeLimit)) {
      cut = true;
      return false;
    }
    out.entries.push_back(entryOf(r, dn, entry));
    return true;
  });
  // Replaces the success that searchEach returns after a stop; the entries gathered so far are
  // kept.
  if (cut) out.result = {LDAPResult::sizeLimitExceeded, "", "Size limit exceeded"};
  return out;
}

LDAPSearchEntry LDAPSearchRequest::entryOf(const LDAPSearchRequest& r, const std::string& dn,
                                           const LDAPTree::Entry& entry) {
  LDAPSearchEntry e;
  // The root entry is the entry of the empty DN.
  if (dn != LDAPTree::kBaseKey) e.objectName = dn;
  for (const auto& [name, values] : entry)
    if (askedFor(r, name)) LDAPSearchEntry::addMultiValueAttribute(e, name, values, r.typesOnly);
  return e;
}

LDAPResult LDAPSearchRequest::compareExec(const std::string& dn, const std::string& attribute,
                                          const std::string& value, const LDAPTree* tree, bool anonymous) {
  const LDAPTree::Entry* entry = nullptr;
  // For an anonymous caller an existing entry gives the same noSuchObject as a missing one, since
  // it is not even looked up.
  if (tree && (dn.empty() || !anonymous)) entry = tree->getObject(dn.empty() ? LDAPTree::kBaseKey : dn);
  if (!entry) return {LDAPResult::noSuchObject, "", ""};
  // Owns the term that prepared refers to, so it must live as long as prepared. The kind is not
  // given and keeps its default of 3, equality.
  Filter holder;
  const PreparedTerm prepared(holder.terms.emplace_back(LDAPSearchRequestFilterEntry{attribute, value, {}, &holder}));
  // Tells compareFalse from noSuchAttribute. The loop goes on after a name that fits without a
  // matching value, as another attribute may differ from it in case only.
  bool present = false;
  for (const auto& [name, values] : *entry) {
    if (!lowersTo(name, prepared.lowerName)) continue;
    present = true;
    for (const auto& v : values)
      if (valueMatches(prepared, v)) return {LDAPResult::compareTrue, "", ""};
  }
  return {present ? LDAPResult::compareFalse : LDAPResult::noSuchAttribute, "", ""};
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
  // Base dc=c, scope 1, sizeLimit 5 and the attributes cn and sn give "SearchReqFilter dc=c
  // ONE_LEVEL sizeLimit: 5", then the filter, then "attrs: cn, sn", with the last comma and space
  // trimmed. A scope other than 0 or 1 shows as SUBTREE.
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
