// The referral chase of LDAPConnection: a referral result or continuation
// references followed over connections of our own, each bounded like the
// first, with a bound on the hops of a chain and on the connections of one
// search.
#include <ldap.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/ldap/LDAPConnection.h"
#include "common/ldap/LDAPDeadlineIO.h"

namespace asx {

namespace {

using ldapio::errorText;
using ldapio::msUntil;

// The URLs of a referral (a result's, or a continuation reference's).
std::vector<std::string> takeUrls(char** urls) {
  std::vector<std::string> out;
  for (char** u = urls; u != nullptr && *u != nullptr; ++u) out.emplace_back(*u);
  if (urls) ber_memvfree(reinterpret_cast<void**>(urls));
  return out;
}

// Where a referral URL points. Its scope is not taken: libldap fills in
// "base" for a URL without one, and the scope follows from the request.
struct ReferralTarget {
  bool ldaps = false;
  std::string host;  // empty: the referring server
  uint32_t port = 0;
  std::string dn;
  std::string filter;
};

bool parseReferral(const std::string& url, ReferralTarget& t) {
  LDAPURLDesc* d = nullptr;
  if (ldap_url_parse(url.c_str(), &d) != LDAP_URL_SUCCESS || d == nullptr) return false;
  std::unique_ptr<LDAPURLDesc, decltype(&ldap_free_urldesc)> owned(d, ldap_free_urldesc);
  const std::string scheme = d->lud_scheme ? d->lud_scheme : "";
  if (scheme != "ldap" && scheme != "ldaps") return false;
  t.ldaps = scheme == "ldaps";
  t.host = d->lud_host ? d->lud_host : "";
  t.port = d->lud_port > 0 && d->lud_port <= 65535 ? static_cast<uint32_t>(d->lud_port) : 0;
  t.dn = d->lud_dn ? d->lud_dn : "";
  t.filter = d->lud_filter ? d->lud_filter : "";
  return true;
}

}  // namespace

std::vector<LDAPEntry> LDAPConnection::answerOf(LDAPMessage* res, int rc, const std::string& diagnostic,
                                                const SearchView& request, Clock::time_point deadline, int hops,
                                                ReferralBudget& budget) {
  if (rc == LDAP_REFERRAL && options_.followReferrals && res) {
    char** urls = nullptr;
    int result = LDAP_OTHER;
    ldap_parse_result(ld_, res, &result, nullptr, nullptr, &urls, nullptr, 0);
    return followReferral(takeUrls(urls), request, deadline, hops, budget);
  }
  if (rc != LDAP_SUCCESS) fail(rc, diagnostic);
  std::vector<LDAPEntry> out = entriesOf(res);
  if (!options_.followReferrals) return out;
  std::vector<std::vector<std::string>> references;
  for (LDAPMessage* m = ldap_first_reference(ld_, res); m != nullptr; m = ldap_next_reference(ld_, m))
    references.push_back(referenceUrls(m));
  for (auto& e : followReferences(references, request, deadline, hops, budget)) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> LDAPConnection::referenceUrls(LDAPMessage* reference) const {
  char** urls = nullptr;
  if (ldap_parse_reference(ld_, reference, &urls, nullptr, 0) != LDAP_SUCCESS) return {};
  return takeUrls(urls);
}

std::vector<std::string> LDAPConnection::takeReferralUrls(char** urls) { return takeUrls(urls); }

std::vector<LDAPEntry> LDAPConnection::followReferences(const std::vector<std::vector<std::string>>& references,
                                                        const SearchView& request, Clock::time_point deadline,
                                                        int hops, ReferralBudget& budget) {
  // Continuation references: the rest of the tree is held elsewhere. Below
  // a one-level search only the referred entry itself is asked for.
  std::vector<LDAPEntry> out;
  const SearchView below{request.base, request.scope == kOneLevel ? kBase : request.scope, request.filter,
                         request.attributes};
  for (const auto& urls : references) {
    if (urls.empty()) continue;  // a reference that could not be read
    try {
      auto more = followReferral(urls, below, deadline, hops, budget);
      for (auto& e : more) out.push_back(std::move(e));
    } catch (const LDAPError& e) {
      // A part that does not answer in time fails the search; one that cannot be reached is left out.
      if (e.number() == LDAPError::fromLibrary(LDAP_TIMEOUT)) throw;
    }
  }
  return out;
}

std::vector<LDAPEntry> LDAPConnection::followReferral(const std::vector<std::string>& urls,
                                                      const SearchView& request, Clock::time_point deadline,
                                                      int hops, ReferralBudget& budget) {
  if (hops <= 0)
    throw LDAPError(LDAPError::fromLibrary(LDAP_REFERRAL_LIMIT_EXCEEDED), errorText(LDAP_REFERRAL_LIMIT_EXCEEDED),
                    "more than " + std::to_string(kReferralHops) + " referrals in a chain");
  std::string why = "no referral URL that can be followed";
  std::optional<LDAPError> last;
  for (const std::string& url : urls) {
    ReferralTarget t;
    if (!parseReferral(url, t)) {
      why = "unusable referral URL '" + url + "'";
      continue;
    }
    if (budget.connections <= 0) {
      why = "more than " + std::to_string(kReferralConnections) + " referral connections in one search";
      break;
    }
    --budget.connections;
    uint32_t port = t.port != 0 ? t.port : t.ldaps ? 636 : 389;
    if (t.host.empty()) {
      // "ldap:///..." names the referring server; libldap fills in the default port.
      t.host = host_;
      if (url.find("://:") == std::string::npos && t.ldaps == ldaps_) port = port_;
    }
    Options o = options_;
    o.deadline = deadline;
    LDAPConnection next(t.host, port, t.ldaps, o);
    const SearchView referred{t.dn.empty() ? request.base : t.dn, request.scope,
                              t.filter.empty() ? request.filter : t.filter, request.attributes};
    try {
      next.ensureOpen();
      const auto d = next.operationDeadline(std::min(msUntil(deadline), options_.operationTimeoutMs));
      return next.searchUntil(referred, d, hops - 1, budget);
    } catch (const LDAPError& e) {
      // The diagnostic names the server that failed: the last one down a chain.
      const bool named = e.diagnostic().starts_with("ldap://") || e.diagnostic().starts_with("ldaps://");
      last = LDAPError(e.number(), e.what(),
                       named ? e.diagnostic() : url + ": " + (e.diagnostic().empty() ? e.what() : e.diagnostic()));
      // An answer that did not come in time leaves no time for another server.
      if (e.number() == LDAPError::fromLibrary(LDAP_TIMEOUT) || msUntil(deadline) <= 0) throw *last;
    }
  }
  if (last) throw *last;
  throw LDAPError(LDAP_REFERRAL, errorText(LDAP_REFERRAL), why);
}

}  // namespace asx
