#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/PcreRegex.h"

#include <pcre2.h>

#include <vector>

#include "common/Error.h"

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
  std::vector<PCRE2_UCHAR> out(subject.size() + replacement.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    kOptions, nullptr, impl_->context,
                                    reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                    out.data(), &length);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.resize(length + 1);  // the length it needs, reported by OVERFLOW_LENGTH
      continue;
    }
    if (rc == PCRE2_ERROR_BADREPLACEMENT || rc == PCRE2_ERROR_BADREPESCAPE || rc == PCRE2_ERROR_BADSUBSTITUTION ||
        rc == PCRE2_ERROR_REPMISSINGBRACE) {
      throw FormatError("Invalid replacement for regular expression '" + pattern_ + "': " + pcreMessage(rc));
    }
    throw Error("Replacing with regular expression '" + pattern_ + "' failed: " + pcreMessage(rc));
  }
  throw Error("Replacing with regular expression '" + pattern_ + "' failed: output size");
}

}  // namespace asx
