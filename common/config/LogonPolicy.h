#pragma once
// Single values of the logon policy that a program stores itself (the
// trusted-session-token key, the cloud service key).
#include <string>

namespace asx {

class LogonPolicy {
 public:
  static constexpr const char* kProfile = "ASXProfile 501";

  // Sets name to value in "ASXProfile 501\LogonPolicy" of the main file and
  // writes it. The file is re-read under its lock, so only this value
  // changes. The profile node must exist. Any failure is raised as
  // asx::Error "Error writing to the config file: <reason>".
  static void WriteWsReg(const std::string& name, const std::string& value);
};

}  // namespace asx
