#pragma once
// Builds configuration files in the text format for tests.
#include <string>
#include <utility>
#include <vector>

namespace asx::test {

// The text of a file with one section per (node path below
// "HKLM\SOFTWARE\Pellarin", body lines) in the given order, preceded by the
// sections of the root and of every parent not yet written, as the format
// wants them (each node after its parent).
std::string configText(const std::vector<std::pair<std::string, std::string>>& sections);

}  // namespace asx::test
