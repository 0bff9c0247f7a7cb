// Helpers of the console status tests.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "tests/support/FakeSystemctl.h"

namespace asx::test {

void writeScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

FakeSystemctl::FakeSystemctl(const std::string& dir) : dir_(dir), program_(dir + "/systemctl") {
  // The script finds its folder from $0, so its state lives in files beside it and a test can
  // change the exit code between calls. The file for the verb is read last and therefore wins over
  // the general one.
  writeScript(program_,
              "d=$(dirname \"$0\")\n"
              "echo \"$* $(date +%s%3N)\" >> \"$d/calls\"\n"
              "rc=0; [ -f \"$d/rc\" ] && rc=$(cat \"$d/rc\")\n"
              "[ -f \"$d/rc-$1\" ] && rc=$(cat \"$d/rc-$1\")\n"
              "echo \"status of $*\"\n"
              "exit $rc\n");
}

void FakeSystemctl::setExitCode(int rc, const std::string& verb) const {
  // setExitCode(3, "stop") writes "3" to rc-stop, which only calls with "stop" as first argument
  // read; without a verb the file is rc.
  writeFile(dir_ + (verb.empty() ? "/rc" : "/rc-" + verb), std::to_string(rc) + "\n");
}

std::vector<std::string> FakeSystemctl::calls() const {
  std::vector<std::string> out;
  // The time is the last word of a line, so cutting at the last blank keeps arguments with blanks
  // whole: "stop a b 1000" gives "stop a b".
  std::istringstream in(readFile(dir_ + "/calls"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(0, line.rfind(' ')));
  return out;
}

std::vector<long long> FakeSystemctl::callTimes() const {
  std::vector<long long> out;
  // Same lines as in calls(), so the entries of both lists match by index.
  std::istringstream in(readFile(dir_ + "/calls"));
  std::string line;
  while (std::getline(in, line)) out.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
  return out;
}

}  // namespace asx::test
