#pragma once
// A compiled regular expression (PCRE2, UTF-8) for configured patterns:
// search anywhere in a text and replace every match.
//
//   PcreRegex re("ab(.*)");          // FormatError when it does not compile
//   if (re.search("xabcd")) s = re.replaceAll("xabcd", "$1");   // "xcd"
//
// An object is immutable after construction; each call uses its own match
// data, so one object may serve several threads.
#include <memory>
#include <string>
#include <string_view>

namespace asx {

class PcreRegex {
 public:
  // Bounds the backtracking of one match, so a pathological pattern ends
  // with an error instead of hogging the request thread.
  static constexpr uint32_t kMatchLimit = 1000000;

  // Throws FormatError "Invalid regular expression '<pattern>': <reason> at
  // offset N" when the pattern does not compile.
  explicit PcreRegex(std::string_view pattern);
  ~PcreRegex();
  PcreRegex(PcreRegex&&) noexcept;
  PcreRegex& operator=(PcreRegex&&) noexcept;

  const std::string& pattern() const { return pattern_; }

  // True when the pattern matches somewhere in subject (case counts).
  // Throws Error when matching fails (for example the match limit).
  bool search(std::string_view subject) const;

  // subject with every match replaced by replacement, in which "$n", "${n}"
  // and "${name}" insert a group (empty when it did not take part or does
  // not exist) and "$$" a dollar sign; every other character, backslashes
  // and a "$" not followed by a digit, "{" or "$" included, is literal.
  // Throws FormatError for a malformed replacement (an unclosed "${", a
  // braced name that is no group name; the text does not show the
  // replacement, which may hold a secret) and Error when matching fails.
  std::string replaceAll(std::string_view subject, std::string_view replacement) const;

  // Whether replaceAll could use replacement with some pattern: FormatError
  // "Invalid replacement: <reason>" when not.
  static void checkReplacement(std::string_view replacement);
  // checkReplacement, and every group the replacement refers to exists in
  // this pattern: else FormatError "Replacement refers to group <n or name>,
  // which the regular expression '<pattern>' does not have".
  void checkReplacementGroups(std::string_view replacement) const;

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace asx
