#pragma once
// Facts about the Windows domain of the machine (webapi::DomainInfo). They are
// read only on Windows; on Linux no domain information is gathered and the
// configuration answer carries none. What stays on every platform are the
// conversions of the directory's root-entry values.
#include <optional>
#include <string>

#include "common/util/DateTime.h"

namespace asx {

class DomainInfoProvider {
 public:
  // "CN=Users,DC=corp, DC=local" -> "corp.local": the values of the DC
  // components in order, joined by "."; "" for none, an empty or no DN.
  static std::string ConvertDnToFqdn(const std::optional<std::string>& dn);
  // A functional level number as its Windows Server name ("Unknown (<n>)" for
  // numbers without one); a text that is no decimal integer comes back
  // unchanged, none stays none.
  static std::optional<std::string> ConvertFunctionalityLevel(const std::optional<std::string>& level);
  // The first 14 characters of a generalized time ("20250101120000.0Z") as
  // that moment in UTC; none for a shorter text, a part that is no number or
  // a date that does not exist.
  static std::optional<DateTime> ParseLdapTime(const std::optional<std::string>& text);
};

}  // namespace asx
