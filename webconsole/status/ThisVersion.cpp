/*
 * Returns the product version constant from Config as a std::string.
 */
#include "webconsole/status/ThisVersion.h"

#include "webconsole/app/Config.h"

namespace asx {

std::string ThisVersion::getThisVersion() { return Config::kProductVersion; }

}  // namespace asx
