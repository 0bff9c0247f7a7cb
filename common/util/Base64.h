#pragma once
// Standard Base64 (RFC 4648 section 4) with "=" padding. decode is strict:
// the length is a multiple of 4, only alphabet characters, padding only at
// the very end; anything else gives nullopt, so each caller names the field
// in its own error text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asx::Base64 {

std::string encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace asx::Base64
