#pragma once
// A small directory held in memory: entries keyed by DN in insertion order,
// each a list of attributes (name, values) in insertion order. Built whole by
// its owner, then only read.
#include <string>
#include <utility>
#include <vector>

#include "ldapgw/LDIFReader.h"

namespace asx {

class LogDispatcher;

class LDAPTree {
 public:
  using Values = std::vector<std::string>;
  using Entry = std::vector<std::pair<std::string, Values>>;  // attribute name (case kept) -> values
  using Entries = std::vector<std::pair<std::string, Entry>>;  // DN key -> entry

  // Key of the root entry (namingcontexts, objectClass, vendorName,
  // supportedLDAPVersion, supportedExtension); searches name it by the empty DN.
  static constexpr const char* kBaseKey = "__BASE__";

  // A tree holding only the root entry.
  LDAPTree(std::vector<std::string> namingContexts, const std::string& vendorName);

  // Adds value to attribute name of the entry keyed dn (both created when
  // missing; the key is compared exactly).
  void addValue(const std::string& dn, const std::string& name, const std::string& value);
  // Appends an entry under dn as it is; the caller sees to it that no key
  // equals dn.
  void addEntry(std::string dn, Entry entry);
  // Adds the entries of the LDIF file at path, in file order, keyed by their
  // DNs as written. Logs "Importing LDIF <path>" and "Imported <n> objects."
  // at level 7. Throws Error naming the file for a file that cannot be read,
  // malformed content (LDIFReader::parse), a DN equal (compareDN) to a key
  // already present, and a tree past limits.maxEntries entries; the entries
  // before the fault stay.
  void importLDIF(const std::string& path, const LogDispatcher& log,
                  const LDIFReader::Limits& limits = LDIFReader::Limits());
  // Some key equals dn by LDAPUtil::compareDN.
  bool containsDN(const std::string& dn) const;
  // The entry of the first such key, or none.
  const Entry* getObject(const std::string& dn) const;

  const Entries& entries() const { return entries_; }
  const std::vector<std::string>& namingContexts() const { return namingContexts_; }

 private:
  Entry& entryOf(const std::string& key);

  Entries entries_;
  std::vector<std::string> namingContexts_;
};

}  // namespace asx
