#pragma once
// Token bytes nested to any depth, built directly (no setter builds a token
// past the codec's nesting bound) in time linear in their size.
#include <cstdint>
#include <vector>

namespace asx::test {

enum class Nesting {
  kTokens,  // each level a DYNTOKEN element holding the next
  kLists,   // each level a DYNTOKEN_VECTOR element of one token, the next
  kMixed,   // lists and single tokens by turns, the outer level a list
};

// A request token (ID 1) whose innermost level is a user token (ID 2) holding
// the text "leaf" as element 3; `levels` counts the outer token as 1. Nested
// single tokens use element 6 and lists element 9, as in a request. With
// innerHashes false only the outer token's hash is right: enough for a depth
// no reader should walk, and it spares a hash pass over the bytes per level.
std::vector<uint8_t> nestedTokenBytes(int levels, Nesting kind, bool innerHashes = true);

}  // namespace asx::test
