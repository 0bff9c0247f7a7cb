#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/util/PcreRegex.h"

#include <pcre2.h>

#include <vector>

#include "common/util/Error.h"

namespace asx {

namespace {

std::string pcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

struct MatchData {
  explicit MatchData(const pcre2_code* code) : p(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(p); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* p;
};

// The replacement pcre2_substitute is given: a "$" that starts no group
// reference ("$" and a digit, "${") and is no "$$" is a literal dollar sign,
// so "\\srv\C$\$1" and "cost: 5$" mean what they show.
std::string literalDollars(std::string_view replacement) {
  std::string out;
  out.reserve(replacement.size() + 8);
  for (size_t i = 0; i < replacement.size(); ++i) {
    out += replacement[i];
    if (replacement[i] != '$') continue;
    const char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
    if (next == '$') {
      out += '$';
      ++i;
    } else if (next != '{' && (next < '0' || next > '9')) {
      out += '$';
    }
  }
  return out;
}

bool isReplacementError(int rc) {
  return rc == PCRE2_ERROR_BADREPLACEMENT || rc == PCRE2_ERROR_BADREPESCAPE || rc == PCRE2_ERROR_BADSUBSTITUTION ||
         rc == PCRE2_ERROR_REPMISSINGBRACE;
}

// Group references of a replacement made by literalDollars and accepted by
// the engine: "$n", "${n}" (number) and "${name}" (name); a mark "${*NAME}"
// refers to no group and is left out.
template <typename OnNumber, typename OnName>
void forEachGroupReference(std::string_view r, OnNumber onNumber, OnName onName) {
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    if (r[i] != '$') continue;
    if (r[i + 1] == '$') {
      ++i;
    } else if (r[i + 1] == '{') {
      const size_t close = r.find('}', i + 2);
      if (close == std::string_view::npos) return;  // refused by the engine before
      const std::string_view inner = r.substr(i + 2, close - i - 2);
      if (digits(inner)) {
        onNumber(inner);
      } else if (!inner.empty() && inner[0] != '*') {
        onName(inner);
      }
      i = close;
    } else {
      size_t end = i + 1;
      while (end < r.size() && r[end] >= '0' && r[end] <= '9') ++end;
      onNumber(r.substr(i + 1, end - i - 1));
      i = end - 1;
    }
  }
}

}  // namespace

struct PcreRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

PcreRegex::PcreRegex(std::string_view pattern) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (impl_->code == nullptr) {
    throw FormatError("Invalid regular expression '" + pattern_ + "': " + pcreMessage(error) + " at offset " +
                      std::to_string(offset));
  }
  impl_->context = pcre2_match_context_create(nullptr);
  if (impl_->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->context, kMatchLimit);
}

PcreRegex::~PcreRegex() = default;
PcreRegex::PcreRegex(PcreRegex&&) noexcept = default;
PcreRegex& PcreRegex::operator=(PcreRegex&&) noexcept = default;

bool PcreRegex::search(std::string_view subject) const {
  MatchData md(impl_->code);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             md.p, impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw Error("Matching regular expression '" + pattern_ + "' failed: " + pcreMessage(rc));
  return true;
}

std::string PcreRegex::replaceAll(std::string_view subject, std::string_view replacement) const {
  // Not PCRE2_SUBSTITUTE_EXTENDED: that reads backslash escapes, which would
  // mangle Windows paths ("\\srv\home\$1") in configured formatters.
  constexpr uint32_t kOptions = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                                PCRE2_SUBSTITUTE_UNKNOWN_UNSET | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  const std::string engineText = literalDollars(replacement);
  std::vector<PCRE2_UCHAR> out(subject.size() + engineText.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    kOptions, nullptr, impl_->context, reinterpret_cast<PCRE2_SPTR>(engineText.data()),
                                    engineText.size(), out.data(), &length);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.resize(length + 1);  // the length it needs, reported by OVERFLOW_LENGTH
      continue;
    }
    if (isReplacementError(rc)) {
      throw FormatError("Invalid replacement for regular expression '" + pattern_ + "': " + pcreMessage(rc));
    }
    throw Error("Replacing with regular expression '" + pattern_ + "' failed: " + pcreMessage(rc));
  }
  throw Error("Replacing with regular expression '" + pattern_ + "' failed: output size");
}

void PcreRegex::checkReplacement(std::string_view replacement) {
  // The engine itself reads the replacement, once, where the empty pattern
  // matches the empty text; groups it does not know count as unset.
  const PcreRegex empty("");
  constexpr uint32_t kOptions = PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  const std::string engineText = literalDollars(replacement);
  PCRE2_UCHAR out[1];
  PCRE2_SIZE length = sizeof out;
  const int rc = pcre2_substitute(empty.impl_->code, reinterpret_cast<PCRE2_SPTR>(""), 0, 0, kOptions, nullptr,
                                  empty.impl_->context, reinterpret_cast<PCRE2_SPTR>(engineText.data()),
                                  engineText.size(), out, &length);
  if (isReplacementError(rc)) throw FormatError("Invalid replacement: " + pcreMessage(rc));
}

void PcreRegex::checkReplacementGroups(std::string_view replacement) const {
  checkReplacement(replacement);
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const auto missing = [&](std::string_view ref) {
    return FormatError("Replacement refers to group " + std::string(ref) + ", which the regular expression '" +
                       pattern_ + "' does not have");
  };
  forEachGroupReference(
      literalDollars(replacement),
      [&](std::string_view number) {
        // More digits than any group count has are a group that is not there either.
        if (number.size() > 9 || std::stoul(std::string(number)) > groups) throw missing(number);
      },
      [&](std::string_view name) {
        const std::string n(name);
        const int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
        if (rc < 0 && rc != PCRE2_ERROR_NOUNIQUESUBSTRING) throw missing(name);
      });
}

}  // namespace asx
