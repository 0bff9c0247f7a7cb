#pragma once
// The records of LDAP answers (results, search entries, search results) and
// their BER encodings as whole LDAPMessages.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ber/Asn1Node.h"

namespace asx {

class BERDecoder;
class LogDispatcher;

// Values that start with this marker hold the Base64 text of binary data.
inline constexpr const char* kBinaryValueMarker = "%B%B%B%";

struct LDAPResult {
  int32_t resultCode = 0;
  std::string matchedDN;
  std::string diagnosticMessage;

  // Result codes the gateway produces itself.
  enum Code : int32_t {
    success = 0,
    operationsError = 1,
    protocolError = 2,
    timeLimitExceeded = 3,
    sizeLimitExceeded = 4,
    compareFalse = 5,
    compareTrue = 6,
    unavailableCriticalExtension = 12,
    noSuchAttribute = 16,
    noSuchObject = 32,
    invalidCredentials = 49,
    unavailable = 52,
    unwillingToPerform = 53,
  };

  // BindResponse [APPLICATION 1].
  static std::unique_ptr<Asn1Node> toAsn1Node(const LDAPResult& result, int32_t messageId);
  // A message of the LDAPResult shape under [APPLICATION appTag]
  // (5 SearchResultDone, 7 ModifyResponse...).
  static std::unique_ptr<Asn1Node> toResponse(const LDAPResult& result, int32_t messageId, uint8_t appTag);
  // The same as the only answer of a request.
  static std::vector<std::unique_ptr<Asn1Node>> toAnswers(const LDAPResult& result, int32_t messageId, uint8_t appTag);
  // ExtendedResponse [APPLICATION 24] with responseName [10] oid; the matched DN is sent empty.
  static std::unique_ptr<Asn1Node> toExtendedResponse(const LDAPResult& result, int32_t messageId,
                                                      const std::string& oid);
};

struct LDAPSearchEntryAttribute {
  std::string type;
  std::vector<std::string> values;
};

struct LDAPSearchEntry {
  std::string objectName;
  std::vector<LDAPSearchEntryAttribute> attributes;

  // A received SearchResultEntry; none when its objectName is the single
  // character U+0000. Reads attributes and values until the first empty one.
  static std::unique_ptr<LDAPSearchEntry> fromBer(const BERDecoder& decoder, const LogDispatcher* log);
  // Appends values to the last attribute of exactly this type, or appends a
  // new attribute; with typesOnly no value is added.
  static void addMultiValueAttribute(LDAPSearchEntry& entry, const std::string& type,
                                     const std::vector<std::string>& values, bool typesOnly);
  // "SearchEntry dn type(n):v1;v2 ..."; values of password attributes show as "********".
  std::string toString() const;
};

struct LDAPSearchResult {
  std::vector<LDAPSearchEntry> entries;
  LDAPResult result;

  LDAPSearchResult() = default;
  LDAPSearchResult(int32_t code, std::string message) : result{code, "", std::move(message)} {}

  // Appends entry unless one of exactly the same objectName is present.
  static void addEntryIfNotExists(LDAPSearchResult& result, LDAPSearchEntry entry);
  // One SearchResultEntry per entry, then the SearchResultDone. Attribute types
  // are sent in lower case; binary-marked values as their decoded bytes
  // (FormatError when the Base64 part is not valid).
  static std::vector<std::unique_ptr<Asn1Node>> toAsn1Node(const LDAPSearchResult& result, int32_t messageId);
  // The SearchResultEntry of one entry, encoded as toAsn1Node does.
  static std::unique_ptr<Asn1Node> entryToAsn1Node(const LDAPSearchEntry& entry, int32_t messageId);
  // Logs the result at level 7: a summary line, one per entry, one per
  // attribute (values of password attributes as "********").
  void dump(const LogDispatcher& log, const std::string& label) const;
  // The lines of dump for entry number index.
  static void dumpEntry(const LogDispatcher& log, size_t index, const LDAPSearchEntry& entry);
};

// Strict Base64 (with padding); FormatError for anything else.
std::vector<uint8_t> decodeBase64Strict(const std::string& text);

}  // namespace asx
