/*
 * Encodes LDAP results and search entries as BER response messages, reads an entry back from BER,
 * and renders both for logs. Each response starts as an envelope with the message id, to which the
 * operation is added as second child. A search answer is one message per entry followed by a
 * closing one. Values that start with the binary marker are decoded from Base64 on encoding, and
 * malformed ones raise FormatError. Password values are masked only in log text, not in the
 * messages.
 */
#include "ldapgw/LDAPSearchResult.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/ber/Asn1Util.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/log/Log.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

namespace {

std::unique_ptr<Asn1Node> envelope(int32_t messageId) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(messageId)));
  return m;
}

// The three fields are read by position, so leaving out the matched DN still writes an empty
// string to keep the diagnostic text in third place.
void addResultFields(Asn1Node& op, const LDAPResult& r, bool withMatchedDN) {
  op.AddChild(BEREncoder::createEnum(static_cast<uint32_t>(r.resultCode)));
  op.AddChild(BEREncoder::createOctetString(withMatchedDN ? r.matchedDN : ""));
  op.AddChild(BEREncoder::createOctetString(r.diagnosticMessage));
}

// Removes the separator that dumpEntry leaves after the last value; an empty list stays empty.
std::string cutTrailing(std::string s) {
  while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.pop_back();
  return s;
}

// What logs show for each value of a password attribute.
const std::string kHiddenValue = "********";

// Replaces each byte outside printable ASCII by a dot, so a line break in a value cannot split a
// log line. A two-byte UTF-8 letter shows as two dots.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
  return out;
}

}  // namespace

// Checks every character first, because EVP_DecodeBlock by itself skips white space at the ends of
// its input. An empty text is valid and gives no bytes.
std::vector<uint8_t> decodeBase64Strict(const std::string& text) {
  if (text.size() % 4 != 0) throw FormatError("Invalid Base64 value");
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Padding may stand only in the last two places, and in the last but one only if another =
    // follows: "QQ==" passes, "QQ=Q" is refused. The subtraction cannot wrap, since a text that
    // enters the loop has at least four characters.
    const bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad))
      throw FormatError("Invalid Base64 value");
  }
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw FormatError("Invalid Base64 value");
  // EVP_DecodeBlock counts padding as zero bytes, so "QQ==" reports 3; each = takes one off and
  // leaves the single real byte.
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Application tag 1 is the LDAP bind response.
std::unique_ptr<Asn1Node> LDAPResult::toAsn1Node(const LDAPResult& result, int32_t messageId) {
  return toResponse(result, messageId, 1);
}

std::unique_ptr<Asn1Node> LDAPResult::toResponse(const LDAPResult& result, int32_t messageId, uint8_t appTag) {
  auto m = envelope(messageId);
  auto op = BEREncoder::createApplication(appTag);
  addResultFields(*op, result, true);
  m->AddChild(std::move(op));
  return m;
}

// Wraps the single response in a list, the same return type that a search answer has.
std::vector<std::unique_ptr<Asn1Node>> LDAPResult::toAnswers(const LDAPResult& result, int32_t messageId,
                                                             uint8_t appTag) {
  std::vector<std::unique_ptr<Asn1Node>> out;
  out.push_back(toResponse(result, messageId, appTag));
  return out;
}

std::unique_ptr<Asn1Node> LDAPResult::toExtendedResponse(const LDAPResult& result, int32_t messageId,
                                                         const std::string& oid) {
  auto m = envelope(messageId);
  auto op = BEREncoder::createApplication(LDAPUtil::EXTENDED_RESP);
  addResultFields(*op, result, false);
  // Tag 10 is the response name of an extended response.
  op->AddChild(BEREncoder::createContextSpecific(oid, 10));
  m->AddChild(std::move(op));
  return m;
}

std::unique_ptr<LDAPSearchEntry> LDAPSearchEntry::fromBer(const BERDecoder& d, const LogDispatcher*) {
  auto e = std::make_unique<LDAPSearchEntry>();
  e->objectName = d.getString("/1/0");
  // A name of one zero byte gives no entry, so callers must expect null.
  if (e->objectName == std::string(1, '\0')) return nullptr;
  for (size_t i = 0;; ++i) {
    const std::string base = fmt::format("/1/1/{}", i);
    const std::string type = d.getString(base + "/0");
    if (type.empty()) break;
    LDAPSearchEntryAttribute a{type, {}};
    // Values are read until the first empty string, so an attribute without values is kept with an
    // empty list.
    for (size_t j = 0;; ++j) {
      std::string v = d.getString(fmt::format("{}/1/{}", base, j));
      if (v.empty()) break;
      a.values.push_back(std::move(v));
    }
    e->attributes.push_back(std::move(a));
  }
  return e;
}

void LDAPSearchEntry::addMultiValueAttribute(LDAPSearchEntry& entry, const std::string& type,
                                             const std::vector<std::string>& values, bool typesOnly) {
  LDAPSearchEntryAttribute* target = nullptr;
  for (auto& a : entry.attributes)
    if (a.type == type) target = &a;
  if (!target) {
    entry.attributes.push_back({type, {}});
    // The pointer is taken only after push_back, which may move the attributes to new memory.
    target = &entry.attributes.back();
  }
  // With typesOnly the attribute is still added, just without values.
  if (!typesOnly) target->values.insert(target->values.end(), values.begin(), values.end());
}

std::string LDAPSearchEntry::toString() const {
  std::string s = "SearchEntry " + objectName;
  for (const auto& a : attributes) {
    s += fmt::format(" {}({}):", a.type, a.values.size());
    const bool secret = Asn1Util::isPasswordAttribute(a.type);
    for (size_t i = 0; i < a.values.size(); ++i) s += (i ? ";" : "") + (secret ? kHiddenValue : a.values[i]);
  }
  return s;
}

void LDAPSearchResult::addEntryIfNotExists(LDAPSearchResult& result, LDAPSearchEntry entry) {
  // Names are compared as exact text, and the first entry with a name wins. Each call scans the
  // whole list.
  for (const auto& e : result.entries)
    if (e.objectName == entry.objectName) return;
  result.entries.push_back(std::move(entry));
}

std::unique_ptr<Asn1Node> LDAPSearchResult::entryToAsn1Node(const LDAPSearchEntry& e, int32_t messageId) {
  static const std::string marker = kBinaryValueMarker;
  auto m = envelope(messageId);
  auto op = BEREncoder::createApplication(LDAPUtil::SEARCH_ENTRY_RESP);
  op->AddChild(BEREncoder::createOctetString(e.objectName));
  auto attrs = BEREncoder::createSequence(true);
  for (const auto& a : e.attributes) {
    auto attr = BEREncoder::createSequence(true);
    attr->AddChild(BEREncoder::createOctetString(LDAPUtil::toLower(a.type)));
    auto set = BEREncoder::createSequence(true);
    // 0x31 is the constructed SET tag, which LDAP prescribes for the values of an attribute.
    set->setTagByte(0x31);
    for (const auto& v : a.values) {
      // The marker counts only at the very start of a value and is cut off before decoding.
      if (v.rfind(marker, 0) == 0) set->AddChild(BEREncoder::createBinary(decodeBase64Strict(v.substr(marker.size()))));
      else set->AddChild(BEREncoder::createOctetString(v));
    }
    attr->AddChild(std::move(set));
    attrs->AddChild(std::move(attr));
  }
  op->AddChild(std::move(attrs));
  m->AddChild(std::move(op));
  return m;
}

std::vector<std::unique_ptr<Asn1Node>> LDAPSearchResult::toAsn1Node(const LDAPSearchResult& result,
                                                                     int32_t messageId) {
  std::vector<std::unique_ptr<Asn1Node>> out;
  for (const auto& e : result.entries) out.push_back(entryToAsn1Node(e, messageId));
  // The closing message must come last, as it tells the client that the search is over; it is sent
  // even when there are no entries.
  out.push_back(LDAPResult::toResponse(result.result, messageId, LDAPUtil::SEARCH_DONE_RESP));
  return out;
}

void LDAPSearchResult::dumpEntry(const LogDispatcher& log, size_t index, const LDAPSearchEntry& e) {
  // Returns before any text is built when level 7 is not logged.
  if (!log.admits(7)) return;
  ASX_LOG(log, 7, fmt::format("Entry #{} dn: {}, attributes: {}", index, e.objectName, e.attributes.size()));
  for (const auto& a : e.attributes) {
    const bool secret = Asn1Util::isPasswordAttribute(a.type);
    std::string values;
    for (const auto& v : a.values) values += (secret ? kHiddenValue : v) + ", ";
    ASX_LOG(log, 7, fmt::format("   Attribute: {}, Values: {}", a.type, printable(cutTrailing(values))));
  }
}

void LDAPSearchResult::dump(const LogDispatcher& log, const std::string& label) const {
  if (!log.admits(7)) return;
  ASX_LOG(log, 7,
          fmt::format("LDAPSearchResult {} code: {}, msg: {}, mdn: {}, entries: {}", label, result.resultCode,
                      result.diagnosticMessage, result.matchedDN, entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) dumpEntry(log, i, entries[i]);
}

}  // namespace asx
