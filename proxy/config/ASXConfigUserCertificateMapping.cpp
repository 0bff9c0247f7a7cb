/*
 * Rewrites a subject string with the first rule whose expression is found in it.
 */
#include "common/util/PcreRegex.h"
#include "proxy/config/APXConfigSections.h"

namespace asx {

std::string ASXConfigUserCertificateMapping::performCertificateMapping(
    const std::string& subject, const std::vector<ASXConfigUserCertificateMapping>& rules, std::string& ruleName) {
  ruleName.clear();
  for (const auto& rule : rules) {
    const PcreRegex re(rule.expression);
    if (!re.search(subject)) continue;
    ruleName = rule.name;
    // Returning here makes list order the precedence: later rules are never tried.
    return re.replaceAll(subject, rule.formatter);
  }
  return "";
}

}  // namespace asx
