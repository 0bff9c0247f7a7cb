/*
 * Keeps a directory as one vector of entries, searched from the front, with the root entry placed
 * first by the constructor. addValue finds its entry by exact key, importLDIF rejects DNs that are
 * equal once folded, and addEntry appends without checking. Lookups compare with compareDN and
 * return the first match. Pointers from getObject point into that vector, so adding an entry can
 * invalidate them.
 */
#include "ldapgw/LDAPTree.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "common/log/Log.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

LDAPTree::LDAPTree(std::vector<std::string> namingContexts, const std::string& vendorName)
    : namingContexts_(std::move(namingContexts)) {
  Entry root;
  root.emplace_back("namingcontexts", namingContexts_);
  root.emplace_back("objectClass", Values{"top"});
  root.emplace_back("vendorName", Values{vendorName});
  root.emplace_back("supportedLDAPVersion", Values{"3"});
  // StartTLS; the gateway holds no schema entry to name.
  root.emplace_back("supportedExtension", Values{"1.3.6.1.4.1.1466.20037"});
  entries_.emplace_back(kBaseKey, std::move(root));
}

LDAPTree::Entry& LDAPTree::entryOf(const std::string& key) {
  for (auto& [k, e] : entries_)
    if (k == key) return e;
  entries_.emplace_back(key, Entry{});
  return entries_.back().second;
}

void LDAPTree::addValue(const std::string& dn, const std::string& name, const std::string& value) {
  Entry& e = entryOf(dn);
  // Attribute names match case-sensitively here: adding "CN" beside "cn" makes a second attribute.
  for (auto& [n, values] : e)
    if (n == name) {
      values.push_back(value);
      return;
    }
  e.emplace_back(name, Values{value});
}

void LDAPTree::addEntry(std::string dn, Entry entry) { entries_.emplace_back(std::move(dn), std::move(entry)); }

namespace {

std::string readBounded(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
  std::string text;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and sets the fail bit, yet its bytes count; gcount
    // tells how many to keep before the loop tests the stream.
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes) throw Error(fmt::format("{}: more than {} bytes", path, maxBytes));
  }
  if (in.bad()) throw Error(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
  return text;
}

}  // namespace

void LDAPTree::importLDIF(const std::string& path, const LogDispatcher& log, const LDIFReader::Limits& limits) {
  ASX_LOG(log, 7, "Importing LDIF " + path);
  const size_t before = entries_.size();
  std::vector<LDIFRecord> records;
  try {
    // The whole file is parsed before the first append, so malformed content leaves the tree
    // unchanged.
    records = LDIFReader::parse(readBounded(path, limits.maxFileBytes), limits);
  } catch (const FormatError& e) {
    throw Error(fmt::format("{}: {}", path, e.what()));
  }
  std::unordered_set<std::string> keys;
  // Folding makes equal DNs the same text ("DC=A,DC=B" and "dc=a, dc=b" both give "dc=a, dc=b"),
  // so each record costs one set lookup instead of a scan.
  for (const auto& [dn, entry] : entries_) keys.insert(LDAPUtil::foldDN(dn));
  for (LDIFRecord& r : records) {
    if (!keys.insert(LDAPUtil::foldDN(r.dn)).second)
      throw Error(fmt::format("Duplicate DN '{}' in {} line {}", r.dn, path, r.line));
    // The root entry does not count.
    if (entries_.size() > limits.maxEntries)
      throw Error(fmt::format("{} line {}: more than {} entries", path, r.line, limits.maxEntries));
    // The size was tested before this append: with maxEntries 2, sizes 1 and 2 pass and the third
    // record throws at 3.
    entries_.emplace_back(std::move(r.dn), std::move(r.attributes));
  }
  ASX_LOG(log, 7, fmt::format("Imported {} objects.", entries_.size() - before));
}

bool LDAPTree::containsDN(const std::string& dn) const { return getObject(dn) != nullptr; }

// An empty dn does not match kBaseKey; the root is found only by that key.
const LDAPTree::Entry* LDAPTree::getObject(const std::string& dn) const {
  for (const auto& [k, e] : entries_)
    if (LDAPUtil::compareDN(k, dn)) return &e;
  return nullptr;
}

}  // namespace asx
