#include "common/config/KeySettings.h"

#include <fstream>

#include "common/util/StringHelper.h"
#include "common/util/WorkingFolder.h"

namespace asx {

std::string KeySettings::lookup(const std::string& name, const std::string& fallback) {
  std::ifstream in(WorkingFolder::path(kFileName));
  if (!in) return fallback;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The value is taken as it stands: a key text may begin or end with blanks.
    if (StringHelper::trim(line.substr(0, eq)) == name) return line.substr(eq + 1);
  }
  return fallback;
}

std::string KeySettings::configValueKey() { return lookup("configValueKey", "Xe4;Rb8(Hn2~Vd6)Lt1^Cz9<Fw3}Jk7"); }

std::string KeySettings::tokenDataKey() { return lookup("tokenDataKey", "Hq7Lm2Wp9Ts4Kd6Rv1Zb8Nc3Yf5Gj0Ux"); }

}  // namespace asx
