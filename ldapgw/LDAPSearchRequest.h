#pragma once
// A parsed SearchRequest, its filter, and the search engine that answers it
// from an LDAPTree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ber/Asn1Node.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPTree.h"

namespace asx {

class LDAPSearchRequestFilter;

// One equality or substring assertion. An asterisk in the value makes it a
// pattern, whichever kind of element it came from.
struct LDAPSearchRequestFilterEntry {
  std::string attributeName;
  std::string value;
  std::vector<std::string> matched;                // filled by LDAPSearchRequest::search
  const LDAPSearchRequestFilter* filter = nullptr;  // the node that holds the term
};

// One node of a parsed filter. A node with neither terms nor children matches
// every entry.
class LDAPSearchRequestFilter {
 public:
  enum Op : int32_t { AND = 0, OR = 1, NOT = 2, EQUALITY = 3, SUBSTRINGS = 4, PRESENT = 7 };
  // Levels of nested filter elements accepted from a client (the root is one).
  static constexpr size_t kMaxDepth = 32;

  std::vector<std::unique_ptr<LDAPSearchRequestFilter>> children;
  std::vector<LDAPSearchRequestFilterEntry> terms;
  std::vector<std::string> result;  // filled by LDAPSearchRequest::searchEval
  int32_t operation = AND;

  bool matchesAll() const { return terms.empty() && children.empty(); }
  // "(objectClass=*)" for a node that matches all; else "(&", "(|", "(!" or ""
  // by operation, the terms "(name=value)", the children, and ")".
  std::string toString() const;
  // Same operation, terms (exact text) and matching children, in order.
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

  // Fills the matched list of every term of the filter tree.
  static void search(const LDAPTree::Entries& entries, Filter& filter);
  // Fills the result list of every node, children first.
  static void searchEval(const LDAPTree::Entries& entries, Filter& filter);
  // Runs both and selects the entries by base and scope. No tree: an empty
  // success; anonymous: only a BASE search of the empty base DN answers.
  static LDAPSearchResult searchExec(LDAPSearchRequest& request, const LDAPTree* tree, bool anonymous);
  // What searchExec finds, in its order and without repeats, as DNs and
  // entries of tree (an entry may be null); the entries are built from them
  // one at a time by entryOf, so that an answer need never be held whole.
  using Selection = std::vector<std::pair<std::string, const LDAPTree::Entry*>>;
  static Selection searchSelect(LDAPSearchRequest& request, const LDAPTree* tree, bool anonymous);
  // The answer entry of one selected DN and entry: the requested attributes.
  static LDAPSearchEntry entryOf(const LDAPSearchRequest& request, const std::string& dn,
                                 const LDAPTree::Entry* entry);

  static std::string derefToString(int32_t deref);
  // "SearchReqFilter base SCOPE [options] filter: (...) attrs: ..."
  std::string toString() const;
};

}  // namespace asx
