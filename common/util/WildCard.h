#pragma once
// Whole-text matching of a pattern whose "*" takes any run of characters and
// whose every other character stands for itself, in a loop: time at most
// pattern by text, no stack that grows with either (texts come from clients).
#include <string_view>

namespace asx {

// Whether text matches pattern as a whole. anyChar, when given, says which
// characters a "*" may take (none given: every one).
bool wildCardMatches(std::string_view pattern, std::string_view text, bool (*anyChar)(char) = nullptr);

}  // namespace asx
