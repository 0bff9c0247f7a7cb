/*
 * Keeps one flat list of typed name/value variables, fills it from client tokens, directory
 * attributes and configured mapping points, and picks from it what goes out to other components.
 * Mapping runs from mapVariables through mapDefinition to expand, which turns a template with
 * "%type:name%" references into values; addVar then stores these with a pointer to their
 * definition. Templates read the list as it stands at that moment, so token and directory data
 * must be loaded before the points that refer to them. Lists passed to the constructor are held by
 * address and must outlive the manager.
 */
#include "proxy/variables/ASXVariables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "common/util/PcreRegex.h"
#include "common/util/StringHelper.h"
#include "proxy/config/APXConfig.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

using ST = ASXVariable::SourceType;
using MA = ASXVariable::MultivalueAction;

constexpr int32_t kDumpLevel = APXLogMask::URGENCY_EXT_VARIABLES_DUMP;
constexpr int32_t kMappingLevel = APXLogMask::URGENCY_EXT_VARIABLE_MAPPING;
constexpr const char* kMasked = "???";
constexpr const char* kIllegalWriteOnly = "Illegal use of write only variable (%__*Password__)!";

// Pairs one source type bit with the name used for it in templates and logs.
struct SourceName {
  int32_t value;
  const char* name;
};

// One bit per type, so a value can serve as a type or be combined into a mask. Undefined has no
// entry and is handled apart. The table's order is also the order of names in
// transmitDestinationToString.
constexpr SourceName kSourceNames[] = {
    {ST::Vesprin, "Vesprin"},     {ST::WebGateway, "WebGateway"}, {ST::Proxy, "Proxy"},
    {ST::Agent, "Agent"},         {ST::LDR, "LDR"},               {ST::LDAPUser, "LDAPUser"},
    {ST::LDAPGroup, "LDAPGroup"}, {ST::ServiceEnv, "ServiceEnv"}, {ST::UserEnv, "UserEnv"},
    {ST::Registry, "Registry"},   {ST::Auth, "Auth"},             {ST::LDAPGW, "LDAPGW"},
    {ST::RADIUSGW, "RADIUSGW"},
};

// Names compare without regard to case; values are compared exactly wherever this file looks for
// duplicates.
bool sameName(std::string_view a, std::string_view b) { return StringHelper::equalsIgnoreCase(a, b); }

// Attributes read from the directory; qualifiesForTransmit turns them down, so they leave the
// proxy by transmission once a definition has mapped them to another type.
bool isDirectorySource(int32_t t) { return t == ST::LDAPUser || t == ST::LDAPGroup; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// For log lines only: an unknown action gives an empty text here, while ASXVariable::addValue
// throws on it.
const char* actionName(uint32_t action) {
  switch (action) {
    case MA::Overwrite: return "Overwrite";
    case MA::Delete: return "Delete";
    case MA::DeleteValue: return "DeleteValue";
    case MA::AddValue: return "AddValue";
    default: return "";
  }
}

// Splits the inner text of a reference at ":", dropping empty parts.
std::vector<std::string> splitReference(std::string_view inner) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes size() so that an empty tail ends the loop normally: there find() gives
  // npos, the part is empty, and start moves past the end. "LDAPUser:mail" gives two parts, "a::b"
  // also two, ":" none.
  while (start <= inner.size()) {
    size_t end = inner.find(':', start);
    if (end == std::string_view::npos) end = inner.size();
    if (end > start) parts.emplace_back(inner.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A reference "%[type:]name%", or "%[type:]name[]%" for all the values.
struct Reference {
  // The lookup type; Undefined when the prefix is not a name sourceTypeFromString accepts.
  int32_t type;
  std::string name;
  bool multi;
};

// The reference whose inner text (between the "%") is inner; a name alone
// has defaultType. Nothing for an inner text without a usable name.
std::optional<Reference> parseReference(std::string_view inner, int32_t defaultType) {
  const auto parts = splitReference(inner);
  // "a:b:c" has three parts and is refused, since it can't be told which of them would be the
  // name.
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  Reference ref{parts.size() == 1 ? defaultType : ASXVariable::sourceTypeFromString(parts[0]), parts.back(), false};
  std::string& name = ref.name;
  // "mail[]" is a multi-value reference to "mail". The strip below takes all trailing brackets, so
  // the lookup sees the bare name.
  ref.multi = name.size() >= 2 && name.compare(name.size() - 2, 2, "[]") == 0;
  if (ref.multi) {
    while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.pop_back();
  }
  return ref;
}

// Finds the next reference "%...%" in text at or after pos: true with its
// "%" at c and d. "%%name%%" on the way is the literal text "%name%": the
// doubled "%" are dropped and the scan goes on behind it; the scan ends at
// a "%%" that no other "%%" closes.
bool nextReference(std::string& text, size_t& pos, size_t& c, size_t& d) {
  while (pos < text.size()) {
    c = text.find('%', pos);
    if (c == std::string::npos) return false;
    d = text.find('%', c + 1);
    if (d == std::string::npos) return false;
    // Two "%" with something between them enclose a reference; two adjacent ones open a literal.
    if (d != c + 1) return true;
    const size_t e = text.find('%', d + 1);
    if (e == std::string::npos || text.find('%', e + 1) == std::string::npos) return false;
    // Works on the caller's text, so the literal form is what ends up in the result. For
    // "%%name%%", c is 0 and e is 6; after the first erase, index 6 holds the last "%", and
    // "%name%" remains.
    text.erase(c, 1);
    text.erase(e, 1);  // the character behind the "%" formerly at e, which now sits at e - 1
    pos = e + 1;
  }
  return false;
}

// A password may be read into a write-only destination, and by the
// collection of the user's attribute names, which looks at names only.
bool mayReadWriteOnly(const std::string& destinationName, int32_t collectType) {
  // An empty destinationName is not a password variable, so callers that pass "" are refused
  // passwords unless they collect LDAPUser names. Collecting LDAPGroup names has no such
  // exemption.
  return ASXVariable::isWriteOnly(destinationName) || collectType == ST::LDAPUser;
}

// "'source' resolves to '...'", masked where it may show a secret. A nested
// source holds substituted values, so it is masked as well.
std::string resolutionLine(const std::string& source, const std::vector<std::string>& results, bool hide,
                           bool carriesSecret, int depth) {
  const bool mask = hide || carriesSecret || ASXVariable::isMaskedInLogs(source);
  const std::string shown = depth > 0 && hide ? std::string(kMasked) : source;
  return "'" + shown + "' resolves to '" + (mask ? std::string(kMasked) : StringHelper::dumpStringList(results, true)) +
         "'";
}

// A configured regular expression; a pattern that does not compile is a
// configuration error: logged and raised without the pattern when it may
// hold a secret.
PcreRegex compileConfigured(const LogDispatcher& log, const std::string& pattern, const std::string& owner,
                            bool hide) {
  // The same text goes to the log and into the new FormatError, so the owner, and the masking when
  // hide is set, hold for whoever catches it as well.
  try {
    return PcreRegex(pattern);
  } catch (const FormatError& e) {
    const std::string text =
        "Configuration error in " + owner + ": " + (hide ? std::string("invalid regular expression") : e.what());
    ASX_LOG(log, 1, text);
    throw FormatError(text);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ASXVariable

bool ASXVariable::isWriteOnly(std::string_view name) {
  // Case ignored: lookups ignore case, so "__AUTHPASSWORD__" reads the same value.
  return StringHelper::toLower(name).find("assword__") != std::string::npos;
}

// Wider than isWriteOnly: the session token is masked in logs too, yet templates may read it into
// ordinary variables. It searches for substrings, so it works on a single name as well as on a
// whole template.
bool ASXVariable::isMaskedInLogs(std::string_view nameOrSource) {
  const std::string lower = StringHelper::toLower(nameOrSource);
  return lower.find("assword__") != std::string::npos || lower.find("otp_trusted_session_token") != std::string::npos;
}

// Expects a single type, not a mask: two bits combined match no entry and give "Unknown".
std::string ASXVariable::sourceTypeToString(int32_t sourceType) {
  if (sourceType == ST::Undefined) return "Undefined";
  for (const auto& s : kSourceNames) {
    if (s.value == sourceType) return s.name;
  }
  return "Unknown";
}

// Type names are matched with their exact case, unlike variable names. LDR is left out, so a
// template can't name it as a type; "LDR:x" comes back as Undefined.
int32_t ASXVariable::sourceTypeFromString(std::string_view text) {
  for (const auto& s : kSourceNames) {
    if (s.value != ST::LDR && text == s.name) return s.value;
  }
  return ST::Undefined;
}

// Names the bits set in the mask, separated by ", ". Bits without an entry in the table are passed
// over, and a mask of 0 gives an empty text.
std::string ASXVariable::transmitDestinationToString(uint32_t mask) {
  std::string out;
  for (const auto& s : kSourceNames) {
    if (mask & static_cast<uint32_t>(s.value)) {
      if (!out.empty()) out += ", ";
      out += s.name;
    }
  }
  return out;
}

// Identity of a variable is its type plus its name without case; the value and the definition
// don't count.
bool ASXVariable::containsVariable(const std::vector<ASXVariable>& list, const ASXVariable& v) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ASXVariable& e) { return e.sourceType == v.sourceType && sameName(e.name, v.name); });
}

// Like containsVariable, but the value must also be equal, case included.
bool ASXVariable::containsVariableValue(const std::vector<ASXVariable>& list, const ASXVariable& v) {
  return std::any_of(list.begin(), list.end(), [&](const ASXVariable& e) {
    return e.sourceType == v.sourceType && e.value == v.value && sameName(e.name, v.name);
  });
}

// Removes all values stored under the type and name, not just the first.
void ASXVariable::deleteVariable(std::vector<ASXVariable>& list, const ASXVariable& v) {
  std::erase_if(list, [&](const ASXVariable& e) { return e.sourceType == v.sourceType && sameName(e.name, v.name); });
}

// Removes the entries with exactly this value and leaves the variable's other values in place.
void ASXVariable::deleteVariableValue(std::vector<ASXVariable>& list, const ASXVariable& v) {
  std::erase_if(list, [&](const ASXVariable& e) {
    return e.sourceType == v.sourceType && e.value == v.value && sameName(e.name, v.name);
  });
}

// Takes v by value, so it stays intact while matching entries are erased from the list. Overwrite
// replaces all values with the one given and puts it at the end; AddValue appends without looking
// for duplicates. An unsupported action throws and leaves the list as it was.
void ASXVariable::addValue(std::vector<ASXVariable>& list, ASXVariable v, int32_t action) {
  switch (action) {
    case MA::Overwrite:
      deleteVariable(list, v);
      list.push_back(std::move(v));
      return;
    case MA::Delete: deleteVariable(list, v); return;
    case MA::DeleteValue: deleteVariableValue(list, v); return;
    case MA::AddValue: list.push_back(std::move(v)); return;
    default: throw Error("multivalueAction value: " + std::to_string(action) + " is not supported!");
  }
}

// ---------------------------------------------------------------------------
// ASXVariableManager: the list

ASXVariableManager::ASXVariableManager(const std::vector<AGWConfigVariablePoint>& configVariables,
                                       const std::vector<AGWConfigProfileForwarding>& configProfileForwarding,
                                       const LogDispatcher& log, int32_t defaultSourceType)
    : configVariables_(&configVariables),
      configProfileForwarding_(&configProfileForwarding),
      log_(log),
      defaultSourceType_(defaultSourceType) {}

// The definition is stored as a pointer, not copied. Null marks a variable that no mapping
// produced, which decides later whether it may be transmitted.
void ASXVariableManager::addVar(const std::string& name, const std::string& value, int32_t sourceType,
                                int32_t action, const AGWConfigVariable* definition) {
  ASXVariable::addValue(variables_, ASXVariable{name, value, sourceType, definition}, action);
}

void ASXVariableManager::setClientVariables(const DynToken& token, int32_t type) {
  using T = SyncUserToken;
  // A field missing from the token adds nothing, so absence stays distinct from an empty value.
  auto take = [&](const DynElementID& id, const char* name) {
    if (token.has(id)) addVar(name, token.getString(id, true), type);
  };
  take(T::eUser, "__user__");
  take(T::ePassword, "__password__");
  take(T::eNewPassword, "__newPassword__");
  take(T::eGivenName, "givenName");
  take(T::eSurname, "sn");
  take(T::eHomeDirPath, "homeDirPath");
  take(T::eHomeDirDrive, "homeDirDrive");
  take(T::eOU, "OU");
  take(T::eProfilePath, "profilePath");
  take(T::eAGXHomeDirPath, "AGXHomeDirPath");
  take(T::eWorkstation, "workstation");
  take(T::eComputerSourceDN, "ComputerSourceDN");
  take(T::eComputerDestinationDN, "ComputerDestinationDN");
  take(T::eAuthDomain, "authDomain");
  take(T::eUID, "uid");
  take(T::eAuthModule, "authModule");

  // The "__auth...__" variables hold the credentials for authentication: the token's separate ones
  // where present, otherwise the user's own, so that templates can refer to them in both cases.
  if (token.has(T::eAuthUser)) {
    take(T::eAuthUser, "__authUser__");
  } else {
    take(T::eUser, "__authUser__");
  }
  if (token.has(T::eAuthPassword)) {
    // This field arrives encrypted and is decrypted before it is stored. The fallback password
    // below is taken as getString returns it.
    addVar("__authPassword__", DynToken::dataDecrypt(token.getString(T::eAuthPassword, true)), type);
  } else {
    take(T::ePassword, "__authPassword__");
  }
  if (token.has(T::eAuthNewPassword)) {
    addVar("__authNewPassword__", DynToken::dataDecrypt(token.getString(T::eAuthNewPassword, true)), type);
  } else {
    take(T::eNewPassword, "__authNewPassword__");
  }
  if (token.has(T::eGroups)) {
    // AddValue is needed here: with Overwrite each group would replace the one before, and only
    // the last would remain.
    for (const auto& g : token.getStringArray(T::eGroups, true)) addVar("__GROUP__", g, type, MA::AddValue);
  }
  if (token.has(T::eSyncAttributes)) {
    for (const auto& item : token.getStringArray(T::eSyncAttributes, true)) {
      const size_t eq = item.find('=');
      // Entries without "=" or with nothing behind it are dropped. The split is at the first "=",
      // so "dn=cn=x" becomes the name "dn" with the value "cn=x".
      if (eq == std::string::npos || eq + 1 == item.size()) continue;
      variables_.push_back(ASXVariable{item.substr(0, eq), item.substr(eq + 1), type, nullptr});
    }
  }
}

// Lets templates say "user" or "username" for "__user__". It is applied to the name being looked
// up, not to stored names; the transmit lookups at the end compare names without it.
std::string ASXVariableManager::resolveUsernameAlias(const std::string& name) {
  if (sameName(name, "user") || sameName(name, "username")) return "__user__";
  return name;
}

std::string ASXVariableManager::getSingleValueVariable(const std::string& name) const {
  return getSingleValueVariable(name, defaultSourceType_);
}

// ServiceEnv and Registry don't come from the list: the first reads the process environment, the
// second throws for a well-formed path. For the other types the first entry in list order wins. An
// unknown variable gives an empty text, which the caller can't tell from an empty value.
std::string ASXVariableManager::getSingleValueVariable(const std::string& name, int32_t type) const {
  if (type == ST::ServiceEnv) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  }
  if (type == ST::Registry) {
    // A path without a backslash is logged and treated as empty; one that could be a real path
    // raises an error instead.
    if (name.find('\\') == std::string::npos) {
      ASX_LOG(log_, 1, "Registry path '" + name + "' is invalid!");
      return {};
    }
    throw Error("Registry path '" + name + "': the registry is not supported on this platform");
  }
  const std::string wanted = resolveUsernameAlias(name);
  for (const auto& v : variables_) {
    if (v.sourceType == type && sameName(v.name, wanted)) return v.value;
  }
  return {};
}

// The type is a mask here, so values of several sources can be gathered in one call. They keep
// list order and each distinct value appears once. ServiceEnv is answered from the list, not from
// the environment as in the single-value lookup.
std::vector<std::string> ASXVariableManager::getMultiValueVariable(const std::string& name, int32_t mask) const {
  const std::string wanted = resolveUsernameAlias(name);
  std::vector<std::string> out;
  for (const auto& v : variables_) {
    if ((v.sourceType & mask) == 0 || !sameName(v.name, wanted)) continue;
    if (std::find(out.begin(), out.end(), v.value) == out.end()) out.push_back(v.value);
  }
  return out;
}

// Adds a second filter: mask selects where a value came from, transmitMask where its definition
// sends it. Entries without a definition are left out.
std::vector<std::string> ASXVariableManager::getMultiValueVariable(const std::string& name, int32_t mask,
                                                                   uint32_t transmitMask) const {
  const std::string wanted = resolveUsernameAlias(name);
  std::vector<std::string> out;
  for (const auto& v : variables_) {
    if ((v.sourceType & mask) == 0 || !sameName(v.name, wanted)) continue;
    if (v.definition == nullptr || (v.definition->transmitDestination & transmitMask) == 0) continue;
    if (std::find(out.begin(), out.end(), v.value) == out.end()) out.push_back(v.value);
  }
  return out;
}

// Matches one exact type and keeps duplicates. The result is a copy, which lets importOneToOne add
// variables while it walks through it.
std::vector<std::string> ASXVariableManager::getVariables(int32_t type) const {
  std::vector<std::string> out;
  for (const auto& v : variables_) {
    if (v.sourceType == type) out.push_back(v.name + "=" + v.value);
  }
  return out;
}

// Writes one line per variable, grouped by type and in list order within a type, such as "Var
// %Proxy:mail%(Login [C2]) = 'x'" for a definition of point Login with order 2. Without a
// definition the parentheses stay empty.
void ASXVariableManager::dumpVariables(const std::string& caption) const {
  if (!log_.admits(kDumpLevel)) return;  // nothing would be written
  ASX_LOG(log_, kDumpLevel, "----- Dump start (" + caption + ") -----");
  // Walks the types by doubling the bit, so it relies on Vesprin being the lowest and RADIUSGW the
  // highest of them; a type outside that range would be missing from the dump.
  for (int32_t t = ST::Vesprin; t <= ST::RADIUSGW; t <<= 1) {
    const std::string typeName = ASXVariable::sourceTypeToString(t);
    for (const auto& v : variables_) {
      if (v.sourceType != t) continue;
      std::string line = "Var %" + typeName + ":" + v.name + "%(";
      const AGWConfigVariable* d = v.definition;
      if (d != nullptr) line += d->point + " [C" + std::to_string(d->order) + "]";
      // A copy made from a masked variable is masked like it.
      const bool masked = ASXVariable::isMaskedInLogs(v.name) || (d != nullptr && ASXVariable::isMaskedInLogs(d->source));
      line += ") = '" + (masked ? std::string(kMasked) : v.value) + "'";
      if (d != nullptr && !isDirectorySource(t)) {
        if (d->transmitDestination != 0) {
          std::string domains;
          for (const auto& p : d->transmitDestinationDomains) domains += p + " ";
          while (!domains.empty() && domains.back() == ' ') domains.pop_back();
          line += " Transmit: " + ASXVariable::transmitDestinationToString(d->transmitDestination) + " (" + domains +
                  ")";
        }
        if (d->exportDestination != 0) {
          using ED = ASXVariable::ExportDestination;
          std::string e = " Export: ";
          if (d->exportDestination & ED::ExportDestination_UserAttribute) e += "UserAttribute, ";
          if (d->exportDestination & ED::ExportDestination_UserEnvironment) e += "UserEnvironment, ";
          if (d->exportDestination & ED::ExportDestination_Registry) e += "Registry, ";
          while (!e.empty() && (e.back() == ',' || e.back() == ' ')) e.pop_back();
          line += e;
        }
      }
      ASX_LOG(log_, kDumpLevel, line);
    }
  }
  ASX_LOG(log_, kDumpLevel, "----- Dump done -----");
}

// ---------------------------------------------------------------------------
// ASXVariableManager: templates

std::string ASXVariableManager::resolveSource(const std::string& source, const std::string& destinationName) const {
  // The names found on the way are of no interest here and are dropped with this vector. Of
  // several values only the first is returned, and no value gives an empty text.
  std::vector<std::string> collected;
  const auto r = resolveSourceMultivalue(source, 0, collected, destinationName, false);
  return r.empty() ? std::string() : r.front();
}

std::vector<std::string> ASXVariableManager::resolveSourceMultivalue(const std::string& source, int32_t collectType,
                                                                     std::vector<std::string>& collectedNames,
                                                                     const std::string& destinationName,
                                                                     bool hide) const {
  // One budget for the whole call: nested expansions share it, so the total work stays bounded
  // however the values branch.
  Budget budget;
  return expand(source, collectType, collectedNames, destinationName, hide, 0, budget);
}

// Resolves references from left to right. Single values are put into the text in place; the first
// multi-value reference ends the scan and yields one result per value. With a = 1 and b = {x, y},
// "%a%-%b[]%" first becomes "1-%b[]%" and then gives "1-x" and "1-y". An empty final text gives no
// result at all, not one empty result.
std::vector<std::string> ASXVariableManager::expand(const std::string& source, int32_t collectType,
                                                    std::vector<std::string>& collectedNames,
                                                    const std::string& destinationName, bool hide, int depth,
                                                    Budget& budget) const {
  // A password may only flow into another password variable; the attribute
  // collection of the user looks at names only.
  if (!mayReadWriteOnly(destinationName, collectType) && source.find("assword__%") != std::string::npos) {
    // One forbidden reference voids the whole template; no partly resolved text is returned.
    ASX_LOG(log_, 1, kIllegalWriteOnly);
    return {};
  }
  std::vector<std::string> results;
  // A copy, because the scan edits the text while the source is still needed for the log line.
  std::string text = source;
  // Set once a masked value is substituted: the text then holds a secret, so
  // it and every nested expansion of it are masked in the log, whatever the
  // names that come after.
  bool carriesSecret = false;
  size_t pos = 0;
  size_t c = 0;
  size_t d = 0;
  while (nextReference(text, pos, c, d)) {
    const auto ref = parseReference(std::string_view(text).substr(c + 1, d - c - 1), defaultSourceType_);
    if (!ref) {
      // No usable name (%:%, %a:b:c%): the reference stands for nothing.
      text.erase(c, d - c + 1);
      // What followed the erased reference now starts at c, so the scan resumes there.
      pos = c;
      continue;
    }
    // The text check above misses references that spell the name in another
    // case or as a multi-value reference; the lookup would still find the
    // password, so the name itself decides.
    if (ASXVariable::isWriteOnly(ref->name) && !mayReadWriteOnly(destinationName, collectType)) {
      ASX_LOG(log_, 1, kIllegalWriteOnly);
      return {};
    }
    // Collected before the lookup, so names are reported even when they have no value yet; that is
    // what an attribute request is built from. Duplicates are recognised by exact spelling.
    if (ref->type == collectType &&
        std::find(collectedNames.begin(), collectedNames.end(), ref->name) == collectedNames.end()) {
      collectedNames.push_back(ref->name);
    }
    const bool secretHere = carriesSecret || ASXVariable::isMaskedInLogs(ref->name);
    if (ref->multi) {
      // The substituted texts hold the values: keep them masked when those are passwords.
      expandEachValue(text, c, d, getMultiValueVariable(ref->name, ref->type), hide || secretHere, depth, budget,
                      results);
      // The results now stand for the text. Were it kept, a reference without any values would
      // return the unresolved template through the check after the loop.
      text.clear();
      break;
    }
    const std::string value = getSingleValueVariable(ref->name, ref->type);
    carriesSecret = secretHere;
    // The scan continues behind the inserted value, so a "%" inside it is not taken as the start
    // of a reference. If a holds "%b%", then "%a%" gives the literal "%b%".
    text.replace(c, d - c + 1, value);
    pos = c + value.size();
  }
  if (results.empty() && !text.empty()) results.push_back(text);
  if (!source.empty()) {
    ASX_LOG(log_, kMappingLevel, resolutionLine(source, results, hide, carriesSecret, depth));
  }
  return results;
}

// Puts each value in place of the reference at c to d and expands the outcome again, which
// resolves the references further right as well as those a value brings along. At depth 0 every
// value gets exactly one result, an empty one if need be.
void ASXVariableManager::expandEachValue(const std::string& text, size_t c, size_t d,
                                         const std::vector<std::string>& values, bool hide, int depth,
                                         Budget& budget, std::vector<std::string>& results) const {
  // Pays for the list of values itself before any text is built; the added 1 makes empty values
  // count too.
  for (const auto& value : values) budget.spend(value.size() + 1);
  for (const auto& value : values) {
    // The length of the text after substitution. For "a-%b[]%" (7 characters, the reference taking
    // 5) and the value "xy" this is 7 - 5 + 2 = 4, the size of "a-xy".
    const size_t cost = text.size() - (d - c + 1) + value.size();
    const bool spent = budget.left <= 0 || budget.bytes < cost;
    // A nested expansion gives its caller only its first result.
    if (spent && depth > 0 && !results.empty()) break;
    budget.spend(cost);
    std::string substituted = text;
    substituted.replace(c, d - c + 1, value);
    if (depth + 1 > kMaxExpansionDepth || spent) {
      // Bound reached (a value leading back to itself): take the text as it is.
      results.push_back(std::move(substituted));
      continue;
    }
    // Counts nested expansions, whereas the bytes limit the text they copy; running out of either
    // one ends further expansion.
    --budget.left;
    std::vector<std::string> none;
    // The empty destination means that password references in the substituted text are refused,
    // even if the outer template fills a password variable.
    const auto r = expand(substituted, 0, none, "", hide, depth + 1, budget);
    // Only the first result is used, so two multi-value references don't multiply: with a = {1, 2}
    // and b = {x, y}, "%a[]%-%b[]%" gives "1-x" and "2-x", not four texts.
    results.push_back(r.empty() ? std::string() : r.front());
  }
}

// ---------------------------------------------------------------------------
// ASXVariableManager: mapping points

void ASXVariableManager::mapVariables(const std::string& point) {
  ASX_LOG(log_, kMappingLevel, "----- Map Variables start (" + point + ") -----");
  const std::vector<AGWConfigVariable>* defs = nullptr;
  // The first point with this name is used. A name that isn't configured maps nothing and is no
  // error.
  for (const auto& p : *configVariables_) {
    if (p.point == point) {
      defs = &p.variables;
      break;
    }
  }
  if (defs != nullptr) {
    // Runs in configured order, and each definition sees the variables set by those before it, so
    // reordering them can change the result.
    for (const auto& def : *defs) mapDefinition(point, def);
  }
  ASX_LOG(log_, kMappingLevel, "----- Map Variables done -----");
}

// Handles a source of the form "%Type:*%" by copying all variables of that type into the default
// type. False means the source is not of this form, and the caller goes on to treat it as an
// ordinary template.
bool ASXVariableManager::importOneToOne(const AGWConfigVariable& def) {
  if (def.source.find('*') == std::string::npos) return false;
  std::string trimmed = def.source;
  while (!trimmed.empty() && trimmed.front() == '%') trimmed.erase(0, 1);
  while (!trimmed.empty() && trimmed.back() == '%') trimmed.pop_back();
  if (trimmed.empty() || trimmed.back() != '*') return false;
  const size_t colon = trimmed.find(':');
  // Only a bare "*" behind the first colon qualifies. "%LDAPUser:*%" is trimmed to "LDAPUser:*"
  // and accepted; "%LDAPUser:a*%" is not.
  if (colon == std::string::npos || trimmed.compare(colon + 1, std::string::npos, "*") != 0) return false;
  const int32_t type = ASXVariable::sourceTypeFromString(std::string_view(trimmed).substr(0, colon));
  if (type == ST::Undefined) return false;
  for (const auto& entry : getVariables(type)) {
    // Names with a leading "__", such as "__user__" or "__password__", are not copied by a
    // wildcard; a mapping must name them.
    if (startsWith(entry, "__")) continue;
    const size_t eq = entry.find('=');
    // Passing the definition gives the copies its transmit settings, and lets the dump mask them
    // by its source. AddValue keeps attributes that have several values.
    addVar(entry.substr(0, eq), entry.substr(eq + 1), defaultSourceType_, MA::AddValue, &def);
  }
  ASX_LOG(log_, kMappingLevel, "1:1 Import from '" + trimmed + "'");
  return true;
}

// Turns one definition into variables: the 1:1 import if its source has that form, otherwise the
// values of the source, stored directly (mapping type 0) or through a regular expression (type 1).
void ASXVariableManager::mapDefinition(const std::string& point, const AGWConfigVariable& def) {
  if (importOneToOne(def)) return;
  // Either side is enough: a secret may be read under a masked name or be stored under one.
  const bool hide = ASXVariable::isMaskedInLogs(def.name) || ASXVariable::isMaskedInLogs(def.source);
  std::vector<std::string> collected;
  Budget budget;
  auto values = expand(def.source, 0, collected, def.name, hide, 0, budget);
  // The steps below run once per value, so a source without a result changes nothing, not even for
  // Delete. This setting supplies one empty value so that the action is still carried out.
  if (def.allowEmptySource != 0 && values.empty()) values.emplace_back();

  if (def.mappingType == 0) {
    for (size_t i = 0; i < values.size(); ++i) {
      ASX_LOG(log_, kMappingLevel,
              fmt::format("{}({}): {}: '{}'", actionName(def.multivalueAction), point, def.name,
                          hide ? std::string(kMasked) : values[i]));
      if (def.name.empty()) continue;
      int32_t action = static_cast<int32_t>(def.multivalueAction);
      // Overwrite clears the old values once, with the first new one. For the values a and b, a
      // replaces what was there and b is added; otherwise b would wipe out a.
      if (i > 0 && action == MA::Overwrite) action = MA::AddValue;
      addVar(def.name, values[i], defaultSourceType_, action, &def);
    }
  } else if (def.mappingType == 1) {
    mapByExpression(point, def, values, hide);
  }

  if (def.useValuesAsVariables == 1) addValuesAsVariables(def.name);
}

// The steps of mapDefinition log as mapDefinition(), the one function they were.
#undef ASX_LOG_FUNC
// Stays in force up to the matching reset below, so a helper split off from mapDefinition belongs
// between the two.
#define ASX_LOG_FUNC "mapDefinition"

// Tries each value against each pattern the expression expands to. Values that don't match are
// skipped; a match is rewritten with the resolved formatter, or with an empty replacement when no
// formatter is set.
void ASXVariableManager::mapByExpression(const std::string& point, const AGWConfigVariable& def,
                                         const std::vector<std::string>& values, bool hide) {
  const std::string replacement = def.formatter.empty() ? std::string() : resolveSource(def.formatter, def.name);
  const std::string owner = "variable '" + def.name + "' (" + point + ")";
  for (const auto& value : values) {
    std::vector<std::string> none;
    Budget b;
    // Expanded again for each value with a new budget, so an expression that refers to def.name
    // sees what an earlier match stored there.
    for (const auto& pattern : expand(def.expression, 0, none, def.name, hide, 0, b)) {
      const PcreRegex re = compileConfigured(log_, pattern, owner, hide);
      if (!re.search(value)) continue;
      std::string replaced;
      try {
        replaced = re.replaceAll(value, replacement);
      } catch (const FormatError& e) {
        const std::string text =
            "Configuration error in " + owner + ": " + (hide ? std::string("invalid replacement") : e.what());
        ASX_LOG(log_, 1, text);
        throw FormatError(text);
      }
      // Overwrite regardless of the definition's multivalueAction: after several matches the last
      // one is what remains.
      if (!def.name.empty()) addVar(def.name, replaced, defaultSourceType_, MA::Overwrite, &def);
    }
  }
}

#undef ASX_LOG_FUNC
// From here on log lines carry the name of the method that writes them again.
#define ASX_LOG_FUNC __func__

// Splits the values of a variable at ";" into Proxy variables: "a=1;b=2" adds a with 1 and b with
// 2. A piece without "=" becomes a variable with an empty value. The loop runs over a copy of the
// values, so adding to the list doesn't disturb it.
void ASXVariableManager::addValuesAsVariables(const std::string& name) {
  for (const auto& value : getMultiValueVariable(name, defaultSourceType_)) {
    size_t start = 0;
    while (true) {
      const size_t end = value.find(';', start);
      const std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        addVar(piece, "", ST::Proxy, MA::AddValue);
      } else {
        addVar(piece.substr(0, eq), piece.substr(eq + 1), ST::Proxy, MA::AddValue);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

// Rules are tried in order, and the first with a matching source value decides the profile; an
// empty text means that none matched. The expression is used as configured, without resolving
// references in it.
std::string ASXVariableManager::performProfileForwarding() const {
  for (const auto& rule : *configProfileForwarding_) {
    std::vector<std::string> collected;
    const auto results = resolveSourceMultivalue(rule.source, 0, collected, "", false);
    // Skipped before compiling, so a faulty expression is reported only once its source yields a
    // value.
    if (results.empty()) continue;
    const PcreRegex re = compileConfigured(log_, rule.expression, "profile forwarding '" + rule.name + "'", false);
    for (const auto& r : results) {
      if (re.search(r)) return rule.profile;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// ASXVariableManager: directory attributes

std::vector<std::string> ASXVariableManager::getAttributeRequest(int32_t collectType) const {
  // Runs the templates for the names they mention and ignores the resolved values. The names list
  // is new for each point, so an attribute used in two points appears twice in the result.
  std::vector<std::string> all;
  for (const auto& p : *configVariables_) {
    std::vector<std::string> names;
    for (const auto& def : p.variables) {
      resolveSourceMultivalue(def.source, collectType, names, "", false);
      resolveSourceMultivalue(def.expression, collectType, names, "", false);
      resolveSourceMultivalue(def.formatter, collectType, names, "", false);
    }
    all.insert(all.end(), names.begin(), names.end());
  }
  return all;
}

std::vector<std::string> ASXVariableManager::getLDAPUserAttributeRequest() const {
  return getAttributeRequest(ST::LDAPUser);
}

std::vector<std::string> ASXVariableManager::getLDAPGroupAttributeRequest() const {
  return getAttributeRequest(ST::LDAPGroup);
}

// Expects "name=value" entries and keeps repeated names as separate values. Entries without "=" or
// without a value are logged and skipped; what tells in that log line which response they came
// from. Without a definition, these variables serve as sources for mappings.
void ASXVariableManager::setAttributeResponse(const std::vector<std::string>& entries, int32_t type,
                                              const char* what) {
  variables_.reserve(variables_.size() + entries.size());  // one growth, not one per doubling
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 == entry.size()) {
      ASX_LOG(log_, 3, fmt::format("Skipping invalid '{}' entry: '{}'", what, entry));
      continue;
    }
    variables_.push_back(ASXVariable{entry.substr(0, eq), entry.substr(eq + 1), type, nullptr});
  }
}

void ASXVariableManager::setLDAPUserAttributeResponse(const std::vector<std::string>& entries) {
  setAttributeResponse(entries, ST::LDAPUser, "LDAPUserAttributeResponse");
}

void ASXVariableManager::setLDAPGroupAttributeResponse(const std::vector<std::string>& entries) {
  setAttributeResponse(entries, ST::LDAPGroup, "LDAPGroupAttributeResponse");
}

std::vector<std::string> ASXVariableManager::getLDAPUserAttributeResponse(
    const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const auto& name : names) {
    // A mapped value meant for Vesprin takes precedence; the raw directory attribute is used only
    // when there is none. A name with neither adds no entry.
    auto values = getMultiValueVariable(name, ST::Proxy, ST::Vesprin);
    if (values.empty()) values = getMultiValueVariable(name, ST::LDAPUser);
    for (const auto& v : values) out.push_back(name + "=" + v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// ASXVariableManager: transmission

bool ASXVariableManager::isTransmitDestinationDomainMatch(const std::vector<std::string>& patterns,
                                                          const std::string& domain) {
  // No patterns means no restriction on the domain.
  if (patterns.empty()) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return StringHelper::compareTo(domain, p, true, true) == 0;
  });
}

// A variable qualifies when it isn't a directory attribute, came from a definition, and that
// definition sends it to one of the destinations in mask. The domain counts as soon as mask
// includes Agent, even if another destination matched as well; for other masks it is ignored.
bool ASXVariableManager::qualifiesForTransmit(const ASXVariable& v, uint32_t mask, const std::string& domain) const {
  if (isDirectorySource(v.sourceType) || v.definition == nullptr) return false;
  if ((v.definition->transmitDestination & mask) == 0) return false;
  return (mask & static_cast<uint32_t>(ST::Agent)) == 0 ||
         isTransmitDestinationDomainMatch(v.definition->transmitDestinationDomains, domain);
}

// Returns "name=value" texts in list order. Besides qualifying variables it takes some without a
// definition: "__DN__" whatever the mask, and the proxy's OTP values if includeUnmapped is set.
std::vector<std::string> ASXVariableManager::getTransmitVariables(uint32_t mask, const std::string& domain,
                                                                  bool includeUnmapped) const {
  std::vector<std::string> out;
  for (const auto& v : variables_) {
    bool take = qualifiesForTransmit(v, mask, domain);
    if (!take && !isDirectorySource(v.sourceType) && v.definition == nullptr) {
      // Only the service's own values come back under the names it sets:
      // a client's "OTPInUse" is no mark of a second factor.
      take = (includeUnmapped && v.sourceType == ST::Proxy && (startsWith(v.name, "OTP") || startsWith(v.name, "QOTP"))) ||
             v.name == "__DN__";
    }
    if (!take) continue;
    std::string text = v.name + "=" + v.value;
    // Compares the complete text, so a variable keeps its different values and only exact repeats
    // are dropped.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// The first qualifying entry in list order wins, whatever its source type; an empty text stands
// for none.
std::string ASXVariableManager::getSingleValueTransmitVariable(const std::string& name, uint32_t mask,
                                                               const std::string& domain) const {
  for (const auto& v : variables_) {
    if (sameName(v.name, name) && qualifiesForTransmit(v, mask, domain)) return v.value;
  }
  return {};
}

// Unlike getMultiValueVariable, this keeps repeated values.
std::vector<std::string> ASXVariableManager::getMultiValueTransmitVariable(const std::string& name, uint32_t mask,
                                                                           const std::string& domain) const {
  std::vector<std::string> out;
  for (const auto& v : variables_) {
    if (sameName(v.name, name) && qualifiesForTransmit(v, mask, domain)) out.push_back(v.value);
  }
  return out;
}

}  // namespace asx
