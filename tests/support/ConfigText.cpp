#include "tests/support/ConfigText.h"

#include <set>

namespace asx::test {

std::string configText(const std::vector<std::pair<std::string, std::string>>& sections) {
  const std::string root = "HKLM\\SOFTWARE\\Pellarin";
  std::string out = "[" + root + "]\n";
  std::set<std::string> written;
  for (const auto& [path, body] : sections) {
    for (size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1)) {
      const std::string parent = path.substr(0, pos);
      if (written.insert(parent).second) out += "[" + root + "\\" + parent + "]\n";
    }
    written.insert(path);
    out += "[" + root + "\\" + path + "]\n" + body;
    if (!body.empty() && body.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace asx::test
