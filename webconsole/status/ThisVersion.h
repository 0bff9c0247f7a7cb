#pragma once
// The console's own version, as the start-up banner and the status page show it.
#include <string>

namespace asx {

struct ThisVersion {
  // The program file's version: Linux files carry none of their own, so it
  // is the product version the program was built as.
  static std::string getThisVersion();
};

}  // namespace asx
