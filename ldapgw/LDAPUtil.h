#pragma once
// LDAP operation numbers, the log texts of binds, and the functions on
// distinguished names. A DN is split at every comma (escaped commas are not
// recognised); parts are compared trimmed and without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace asx {

class Asn1Node;
class LDAPSearchRequestFilter;

class LDAPUtil {
 public:
  // Operation numbers: the RFC 4511 application tag numbers.
  enum LDAPOP : int32_t {
    BIND_REQ = 0,
    BIND_RESP = 1,
    UNBIND_REQ = 2,
    SEARCH_REQ = 3,
    SEARCH_ENTRY_RESP = 4,
    SEARCH_DONE_RESP = 5,
    MODIFY_REQ = 6,
    MODIFY_RESP = 7,
    ADD_REQ = 8,
    ADD_RESP = 9,
    DEL_REQ = 10,
    DEL_RESP = 11,
    MODIFY_DN_REQ = 12,
    MODIFY_DN_RESP = 13,
    COMPARE_REQ = 14,
    COMPARE_RESP = 15,
    ABANDON_REQ = 16,
    SEARCH_REF_RESP = 19,
    EXTENDED_REQ = 23,
    EXTENDED_RESP = 24,
    INTERMEDIATE_RESP = 25,
  };
  // Operation without a tag ("/1" absent).
  static constexpr int32_t kNoOperation = 255;

  // The response operation of a request; none for Unbind, Abandon and answers.
  static std::optional<uint8_t> responseOf(int32_t op);
  // The member name, or the bare number for a value without one.
  static std::string opName(int32_t op);
  // Tag number of "/1" of a message, kNoOperation when absent.
  static int32_t operationOf(const Asn1Node& message);

  // "BindReq bindDN: ..., policyOID: ..., policyValue: ..., ldapVersion: ..."; never
  // shows the password. Throws "not impl" for a control value not 1 to 4 octets.
  static std::string bindReqToString(const Asn1Node& message);
  // "BindResp resultCode: ..., macthedDN: ..., errorMessage: ...".
  static std::string bindRespToString(const Asn1Node& message);

  // The parts, each trimmed; with skipDomain, parts starting with "dc=" or "o="
  // (any case) are left out. "" gives one empty part.
  static std::vector<std::string> splitDN(const std::string& dn, bool skipDomain = false);
  // Split at the first separator: (text, "") when it does not occur.
  static std::pair<std::string, std::string> seperate(const std::string& text, const std::string& separator);
  // The dc= and o= parts joined by ",".
  static std::string getDC(const std::string& dn);
  // The n-th part from the end (1 = last); "" when there are fewer than n parts.
  static std::string getRDN(const std::string& dn, int n);
  // The last n - 1 parts joined by ","; "" when there are fewer than n parts.
  static std::string getParentDN(const std::string& dn, int n);
  // The last n parts joined by ",".
  static std::string getEntryDN(const std::string& dn, int n);
  // Equal part by part, ignoring case and blanks around the commas (not around "=").
  static bool compareDN(const std::string& a, const std::string& b);
  // Security identifiers cannot be built on this platform: always false.
  static bool compareSID(const std::string& a, const std::string& b);
  static bool compareDNs(const std::vector<std::string>& dns, const std::string& dn);
  // compareDNs, or a member that is exactly "*".
  static bool compareBindDNs(const std::vector<std::string>& dns, const std::string& dn);
  // The parts, trimmed, joined by ", ".
  static std::string normalizeDN(const std::string& dn);
  // A key for hashing: equal for two DNs exactly when compareDN holds.
  static std::string foldDN(const std::string& dn);
  // "uid=jdoe,ou=people" gives "jdoe"; a first part without "=" or with nothing
  // after it is returned whole; "" gives "".
  static std::string getUserFromBindDN(const std::string& dn);
  // The first cn / uid / sAMAccountName term with a value, depth first (own
  // terms before children); "" when none.
  static std::string getUserFromSearchFiler(const LDAPSearchRequestFilter& filter);

  // Entries of a per-connection directory, in order: the first DN as the user
  // entry (with every variable "name=value" as an attribute, "__GROUPDN__"
  // values as "memberOf"), every further DN as a group whose "member" is the
  // first DN, then the containers above them (the top one, dc/o, made once).
  // Keys are normalizeDN of the DNs; a DN equal (compareDN) to one already present is
  // skipped, so the first occurrence wins; so is a repeated "memberOf" value.
  using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;
  static std::vector<std::pair<std::string, Attributes>> buildLDAPTree(const std::vector<std::string>& dns,
                                                                       const std::vector<std::string>& variables);

  // Lower case as std::tolower in the C locale: only A to Z change.
  static char lowerCase(char c);
  static std::string toLower(std::string s);
  static std::string trim(const std::string& s);
};

}  // namespace asx
