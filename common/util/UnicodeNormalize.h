#pragma once
// Unicode normalisation of names before the service compares them itself:
// the directory matches names after Unicode folding (a full-width "ｈｅｎｒｙ"
// finds "henry"), so our own look-ups must not see two spellings of one name
// as two names.
#include <string>
#include <string_view>

namespace asx {

class UnicodeNormalize {
 public:
  // NFKC of UTF-8 text (compatibility forms such as full-width letters become
  // their ordinary letters). Bytes that are no UTF-8 become U+FFFD, so the
  // result is always UTF-8. Case is not changed.
  static std::string nfkc(std::string_view utf8);
};

}  // namespace asx
