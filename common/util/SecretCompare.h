#pragma once
// Comparing and keeping secrets (passwords) without showing them in the time
// taken or in memory.
#include <string>
#include <string_view>

namespace asx {

// True when a and b are the same bytes. Both are digested first, so that
// neither their contents nor their lengths show in the time taken.
bool sameSecret(std::string_view a, std::string_view b);

// HMAC-SHA-256 of secret (32 raw bytes) under a random key made once per
// process: a digest read out of the process's memory cannot be tested
// against guesses elsewhere. Throws Error when no random bytes or no HMAC
// are to be had.
std::string processKeyedDigest(std::string_view secret);

// True when two digests of processKeyedDigest are equal, in constant time.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace asx
