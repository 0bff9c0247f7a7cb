#pragma once
// The variables of one request: named text values tagged with the source
// they came from, filled from the client's user token, by the verification,
// from the directory's attribute answers, by the configured mapping points
// and from the agents' replies; read back to fill the reply and the agent
// tokens.
//
//   ASXVariableManager vars(cfg.configVariables(), cfg.configProfileForwarding(), log,
//                           ASXVariable::SourceType::Proxy);
//   vars.setClientVariables(userToken, clientSource);
//   vars.dumpVariables("setClientVariables");
//   vars.mapVariables("BeforeAuth");
//   auto attrs = vars.getTransmitVariables(transmitMask, "", mfaEnabled);
//
// Names compare without regard to case, values exactly. A name containing
// "assword__" (in any case) is write-only: every log line and dump shows
// "???" for it, and only a write-only variable may be mapped from it.
//
// A manager belongs to one request and is used by one thread at a time. The
// configuration it refers to (definitions, forwarding rules, the log) must
// outlive it and is only read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/token/DynToken.h"
#include "common/log/Log.h"
#include "proxy/config/APXConfigLDAP.h"
#include "proxy/config/APXConfigSections.h"

namespace asx {

struct ASXVariable {
  // One bit per source; combined into masks they also name the receivers of
  // a definition's transmitDestination.
  struct SourceType {
    static constexpr int32_t Undefined = 0;
    static constexpr int32_t Vesprin = 1;
    static constexpr int32_t WebGateway = 2;
    static constexpr int32_t Proxy = 4;
    static constexpr int32_t Agent = 8;
    static constexpr int32_t LDR = 16;
    static constexpr int32_t LDAPUser = 32;
    static constexpr int32_t LDAPGroup = 64;
    static constexpr int32_t ServiceEnv = 128;
    static constexpr int32_t UserEnv = 256;
    static constexpr int32_t Registry = 512;
    static constexpr int32_t Auth = 1024;
    static constexpr int32_t LDAPGW = 2048;
    static constexpr int32_t RADIUSGW = 4096;
  };
  // How a variable enters a list.
  struct MultivalueAction {
    static constexpr int32_t Overwrite = 0;    // replaces the entries of that name and source
    static constexpr int32_t Delete = 1;       // removes them
    static constexpr int32_t DeleteValue = 2;  // removes those with the same value
    static constexpr int32_t AddValue = 3;     // appends
  };
  // Bits of a definition's exportDestination (only shown in the dump).
  struct ExportDestination {
    static constexpr uint32_t ExportDestination_UserAttribute = 1;
    static constexpr uint32_t ExportDestination_UserEnvironment = 2;
    static constexpr uint32_t ExportDestination_Registry = 4;
    static constexpr uint32_t ExportDestination_LDAPUser = 8;
  };

  std::string name;
  std::string value;
  int32_t sourceType = SourceType::Undefined;
  // The definition whose mapping made the variable, or null.
  const AGWConfigVariable* definition = nullptr;

  // True for the write-only names: they contain "assword__" (case ignored).
  static bool isWriteOnly(std::string_view name);
  // True for the names (or source texts naming them) whose values never reach
  // a log: the write-only ones and the trusted session token, a bearer
  // credential. Case ignored.
  static bool isMaskedInLogs(std::string_view nameOrSource);

  // "Vesprin", "Proxy", ...; "Unknown" for a value that is not one source bit.
  static std::string sourceTypeToString(int32_t sourceType);
  // The source whose name equals text exactly; 0 for "Undefined", "LDR" and
  // anything else.
  static int32_t sourceTypeFromString(std::string_view text);
  // Names of the set bits 1 ... 4096 in ascending order joined by ", ".
  static std::string transmitDestinationToString(uint32_t mask);

  // Same name (case ignored) and source type.
  static bool containsVariable(const std::vector<ASXVariable>& list, const ASXVariable& v);
  // ... and the same value.
  static bool containsVariableValue(const std::vector<ASXVariable>& list, const ASXVariable& v);
  static void deleteVariable(std::vector<ASXVariable>& list, const ASXVariable& v);
  static void deleteVariableValue(std::vector<ASXVariable>& list, const ASXVariable& v);
  // Applies action; asx::Error "multivalueAction value: N is not supported!"
  // for any other value, leaving the list unchanged.
  static void addValue(std::vector<ASXVariable>& list, ASXVariable v, int32_t action);
};

class ASXVariableManager {
 public:
  // Nesting bound of the re-expansion of values that hold references: at
  // this depth a substituted text is taken as it is.
  static constexpr int kMaxExpansionDepth = 8;
  // Bound of the nested expansions one template may cause in all.
  static constexpr int kMaxExpansions = 4096;
  // Bound of the text one template's nested expansions may copy in all:
  // values that lead back to their own list multiply the work by their
  // number at every level, which the count above alone does not bound.
  static constexpr size_t kMaxExpansionBytes = size_t{16} << 20;

  ASXVariableManager(const std::vector<AGWConfigVariablePoint>& configVariables,
                     const std::vector<AGWConfigProfileForwarding>& configProfileForwarding, const LogDispatcher& log,
                     int32_t defaultSourceType);

  // Profile forwarding switches the request to another profile's definitions.
  void setConfigVariables(const std::vector<AGWConfigVariablePoint>& configVariables) {
    configVariables_ = &configVariables;
  }
  const std::vector<AGWConfigVariablePoint>& configVariables() const { return *configVariables_; }
  const std::vector<ASXVariable>& variables() const { return variables_; }
  int32_t defaultSourceType() const { return defaultSourceType_; }

  // ---- The variable list ----

  // Adds a variable with the action (see ASXVariable::addValue).
  void addVar(const std::string& name, const std::string& value, int32_t sourceType,
              int32_t action = ASXVariable::MultivalueAction::Overwrite,
              const AGWConfigVariable* definition = nullptr);

  // Adds the elements of a user token (of the client, or of an agent's reply)
  // as variables of sourceType. eAuthPassword and eAuthNewPassword are
  // deciphered (DynToken::dataDecrypt; its error propagates, the variables
  // added before stay).
  void setClientVariables(const DynToken& userToken, int32_t sourceType);

  // "__user__" for "user" and "username" (case ignored), else name.
  static std::string resolveUsernameAlias(const std::string& name);

  // The first value of name with defaultSourceType, or "".
  std::string getSingleValueVariable(const std::string& name) const;
  // ServiceEnv: the process environment ("" when unset). Registry: a path
  // without "\" logs "Registry path '...' is invalid!" and gives ""; any
  // other path throws asx::Error (no registry on this platform). Other
  // types: the first variable of that exact type, or "".
  std::string getSingleValueVariable(const std::string& name, int32_t sourceType) const;
  // The distinct values of name among variables whose type meets mask.
  std::vector<std::string> getMultiValueVariable(const std::string& name, int32_t mask) const;
  // ... counting only variables whose definition sends them to a receiver
  // of transmitMask.
  std::vector<std::string> getMultiValueVariable(const std::string& name, int32_t mask,
                                                 uint32_t transmitMask) const;
  // "name=value" of every variable of exactly sourceType, in list order.
  std::vector<std::string> getVariables(int32_t sourceType) const;

  // Writes the variables at the category URGENCY_EXT_VARIABLES_DUMP, framed
  // by "----- Dump start (caption) -----" and "----- Dump done -----".
  void dumpVariables(const std::string& caption) const;

  // ---- Templates and mapping ----

  // The first result of resolveSourceMultivalue(source, 0, {}, destinationName,
  // false), or "".
  std::string resolveSource(const std::string& source, const std::string& destinationName) const;
  // Expands the %...% references of source. References of collectType add
  // their names to collectedNames. A source that refers to a write-only
  // variable expands to nothing (level-1 line) unless destinationName is
  // write-only too or collectType is LDAPUser. hide masks the log line.
  std::vector<std::string> resolveSourceMultivalue(const std::string& source, int32_t collectType,
                                                   std::vector<std::string>& collectedNames,
                                                   const std::string& destinationName, bool hide) const;

  // Applies the definitions of one mapping point ("BeforeAuth", "InAuth",
  // "BeforeSync", "AfterSync"). Throws asx::Error for an unsupported
  // multivalueAction and asx::FormatError for a regular expression or
  // replacement that is not valid (also logged at level 1).
  void mapVariables(const std::string& point);

  // The profile of the first forwarding rule whose expression matches an
  // expansion of its source, or "". Throws asx::FormatError for a rule whose
  // expression is not valid (also logged at level 1).
  std::string performProfileForwarding() const;

  // Attribute names the definitions refer to with the type LDAPUser
  // (LDAPGroup), per point in point order.
  std::vector<std::string> getLDAPUserAttributeRequest() const;
  std::vector<std::string> getLDAPGroupAttributeRequest() const;
  // Appends the directory's "name=value" answers as LDAPUser (LDAPGroup)
  // variables; an entry without value is skipped with a level-3 line.
  void setLDAPUserAttributeResponse(const std::vector<std::string>& entries);
  void setLDAPGroupAttributeResponse(const std::vector<std::string>& entries);
  // "name=value" for each requested name: the Proxy values sent to receiver
  // 1, else the directory's values.
  std::vector<std::string> getLDAPUserAttributeResponse(const std::vector<std::string>& names) const;

  // ---- Transmission ----

  // Distinct "name=value" texts of the variables that go to destinationMask
  // (and, for the agents' bit 8, to domain); with includeUnmapped also the
  // unmapped variables of the Proxy source whose names start with "OTP" or "QOTP"; always an
  // unmapped "__DN__". Directory variables never go.
  std::vector<std::string> getTransmitVariables(uint32_t destinationMask, const std::string& domain,
                                                bool includeUnmapped) const;
  std::string getSingleValueTransmitVariable(const std::string& name, uint32_t destinationMask,
                                             const std::string& domain) const;
  std::vector<std::string> getMultiValueTransmitVariable(const std::string& name, uint32_t destinationMask,
                                                         const std::string& domain) const;
  // True for an empty pattern list or a pattern equal to domain (case
  // ignored, a trailing "*" matches any rest).
  static bool isTransmitDestinationDomainMatch(const std::vector<std::string>& patterns, const std::string& domain);

 private:
  struct Budget {
    int left = kMaxExpansions;
    size_t bytes = kMaxExpansionBytes;
    void spend(size_t n) { bytes = n < bytes ? bytes - n : 0; }
  };
  std::vector<std::string> expand(const std::string& source, int32_t collectType,
                                  std::vector<std::string>& collectedNames, const std::string& destinationName,
                                  bool hide, int depth, Budget& budget) const;
  // Substitutes each of values for the reference text[c, d] and expands the
  // results further, appending one text per value to results; within the
  // bounds of depth and budget.
  void expandEachValue(const std::string& text, size_t c, size_t d, const std::vector<std::string>& values, bool hide,
                       int depth, Budget& budget, std::vector<std::string>& results) const;
  bool qualifiesForTransmit(const ASXVariable& v, uint32_t destinationMask, const std::string& domain) const;
  void mapDefinition(const std::string& point, const AGWConfigVariable& def);
  // Sets def.name to each of values that an expansion of def.expression
  // matches, its matches replaced by the expansion of def.formatter.
  void mapByExpression(const std::string& point, const AGWConfigVariable& def, const std::vector<std::string>& values,
                       bool hide);
  // Adds the "name=value" pieces (split at ";") of every value of name as
  // Proxy variables; a piece without "=" is a name with an empty value.
  void addValuesAsVariables(const std::string& name);
  bool importOneToOne(const AGWConfigVariable& def);
  std::vector<std::string> getAttributeRequest(int32_t collectType) const;
  void setAttributeResponse(const std::vector<std::string>& entries, int32_t sourceType, const char* what);

  const std::vector<AGWConfigVariablePoint>* configVariables_;
  const std::vector<AGWConfigProfileForwarding>* configProfileForwarding_;
  std::vector<ASXVariable> variables_;
  const LogDispatcher& log_;
  int32_t defaultSourceType_;
};

}  // namespace asx
