#pragma once
// A parsed SearchRequest, its filter, and the search engine that answers it
// from an LDAPTree.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ber/Asn1Node.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPTree.h"

namespace asx {

class LDAPSearchRequestFilter;

// One assertion on an attribute: equality, substrings, ordering,
// approximate, presence or extensible match (kind: the RFC 4511 filter choice
// number). Only substrings have wildcards; an asterisk in any other value is
// the character itself.
struct LDAPSearchRequestFilterEntry {
  std::string attributeName;  // empty only for an extensible match without a type
  // The assertion value; for substrings the pattern text: the parts joined by
  // "*", an asterisk or backslash inside a part written \2a or \5c.
  std::string value;
  std::vector<std::string> matched;                // filled by LDAPSearchRequest::search
  const LDAPSearchRequestFilter* filter = nullptr;  // the node that holds the term
  int32_t kind = 3;
  // Substrings: initial, any..., final ("" where the filter has none); at least two.
  std::vector<std::string> parts{};
  // Extensible match: the rule as sent ("" none) and whether RDN values count too.
  std::string matchingRule{};
  bool dnAttributes = false;
};

// One node of a parsed filter. A node with neither terms nor children matches
// every entry.
class LDAPSearchRequestFilter {
 public:
  enum Op : int32_t {
    AND = 0,
    OR = 1,
    NOT = 2,
    EQUALITY = 3,
    SUBSTRINGS = 4,
    GREATER_OR_EQUAL = 5,
    LESS_OR_EQUAL = 6,
    PRESENT = 7,
    APPROX = 8,
    EXTENSIBLE = 9,
  };
  // Levels of nested filter elements accepted from a client (the root is one).
  static constexpr size_t kMaxDepth = 32;

  std::vector<std::unique_ptr<LDAPSearchRequestFilter>> children;
  std::vector<LDAPSearchRequestFilterEntry> terms;
  std::vector<std::string> result;  // filled by LDAPSearchRequest::searchEval
  int32_t operation = AND;

  // An empty or ("(|)") matches nothing; every other empty node everything.
  bool matchesAll() const { return terms.empty() && children.empty() && operation != OR; }
  // "(objectClass=*)" for a node that matches all; else "(&", "(|", "(!" or ""
  // by operation, the terms ("(name=value)", "(name>=value)", "(name=*)",
  // "(name:dn:rule:=value)"...), the children, and ")". The value of an
  // assertion on a password attribute shows as "********".
  std::string toString() const;
  // Same operation, terms (kind and exact text) and matching children, in order.
  bool match(const LDAPSearchRequestFilter& other) const;
};

class LDAPSearchRequest {
 public:
  using Filter = LDAPSearchRequestFilter;

  std::string baseObject;
  std::unique_ptr<Filter> filter = std::make_unique<Filter>();
  std::vector<std::string> attributes;  // lower case
  int32_t messageId = 0;
  int32_t scope = 0;  // 0 BASE, 1 ONE_LEVEL, 2 SUBTREE
  int32_t derefAliases = 0;
  int32_t sizeLimit = 0;
  int32_t timeLimit = 0;
  bool typesOnly = false;

  // Reads a SearchRequest message. The present filter on objectClass (any
  // case) keeps the default filter; other filters are parsed (throws as
  // parseFilter; "not impl" for integers of more than 4 octets).
  static LDAPSearchRequest fromAsn1Node(const Asn1Node& message);
  // Throws Error("Unknown LDAPSearchRequestFilter ...") for an element it does
  // not support, and for nesting deeper than Filter::kMaxDepth.
  static std::unique_ptr<Filter> parseFilter(const Asn1Node& element);
  // The pattern in lower case: every asterisk stands for any run of characters.
  static std::string WildCardToRegular(const std::string& pattern);
  // Whether value (lowered) matches the lowered pattern; iterative, at most
  // pattern x value steps.
  static bool wildcardMatch(const std::string& pattern, const std::string& value);

  using Clock = std::chrono::steady_clock;
  // Fills the matched list of every term of the filter tree. Values are
  // compared as directories compare text: Base64-marked values decoded,
  // letter case folded (also beyond ASCII); ordering numerically when both
  // sides are integers, else on the folded text; approximate as equality.
  // Throws TimeLimitReached once past deadline.
  struct TimeLimitReached {};
  static void search(const LDAPTree::Entries& entries, Filter& filter, Clock::time_point deadline = Clock::time_point::max());
  // Fills the result list of every node, children first.
  static void searchEval(const LDAPTree::Entries& entries, Filter& filter);
  // Selects the entries by filter, base and scope and visits them in the
  // tree's order, one at a time and without a list of its own: what a
  // search holds does not grow with the directory. visit returns false to
  // stop. No tree: an empty success; anonymous: only a BASE search of the
  // empty base DN answers. A base that is not in the tree gives
  // noSuchObject; past timeLimit seconds the search ends with
  // timeLimitExceeded (after the entries visited so far). The root entry is
  // named by the empty DN. The size limit is the caller's. A ONE_LEVEL
  // search answers with the first entry of each DN (LDAPTree::getObject):
  // unless distinctDNs tells that no two keys are equal by DN, it holds an
  // index of the tree's DNs for that while it runs.
  using Visitor = std::function<bool(const std::string& dn, const LDAPTree::Entry& entry)>;
  static LDAPResult searchEach(const LDAPSearchRequest& request, const LDAPTree* tree, bool anonymous,
                               const Visitor& visit, bool distinctDNs = false);
  // searchEach with its answer entries gathered, ending with sizeLimitExceeded past sizeLimit.
  static LDAPSearchResult searchExec(LDAPSearchRequest& request, const LDAPTree* tree, bool anonymous);
  // The answer entry of one selected DN and entry: the requested attributes.
  static LDAPSearchEntry entryOf(const LDAPSearchRequest& request, const std::string& dn,
                                 const LDAPTree::Entry& entry);

  // Answers a Compare of one attribute value of the entry dn ("" the root
  // entry) with the equality of the filters: compareTrue or compareFalse;
  // noSuchAttribute when the entry lacks the attribute; noSuchObject when
  // there is no such entry or anonymous is set (anonymous sees the root entry only).
  static LDAPResult compareExec(const std::string& dn, const std::string& attribute, const std::string& value,
                                const LDAPTree* tree, bool anonymous);

  static std::string derefToString(int32_t deref);
  // "SearchReqFilter base SCOPE [options] filter: (...) attrs: ..."
  std::string toString() const;
};

}  // namespace asx
