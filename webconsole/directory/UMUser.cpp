#include "webconsole/directory/UMUser.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <climits>
#include <vector>

#include <memory>

namespace asx::webconsole {

namespace {

struct Closer {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// A collator per thread: one is not to be used by two threads at once.
UCollator* rootCollator() {
  thread_local std::unique_ptr<UCollator, Closer> collator = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCollator, Closer>(ucol_open("", &err));
  }();
  return collator.get();
}

}  // namespace

int UMUserComparer::Compare(const UMUser& a, const UMUser& b) {
  if (a.dn == b.dn) return 0;
  if (UCollator* collator = rootCollator()) {
    UErrorCode err = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(collator, a.dn.data(), static_cast<int32_t>(a.dn.size()), b.dn.data(),
                                                static_cast<int32_t>(b.dn.size()), &err);
    if (U_SUCCESS(err) && r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
  }
  // Texts the collation cannot tell apart still get a fixed order.
  return a.dn < b.dn ? -1 : 1;
}

void UMUserComparer::appendSortKey(const std::string& dn, std::string& out) {
  UCollator* collator = rootCollator();
  if (!collator || dn.size() > static_cast<size_t>(INT32_MAX / 2)) return;  // no key: the texts decide
  // The collation reads ill-formed UTF-8 as U+FFFD, and so does this conversion.
  thread_local std::vector<UChar> wide;
  wide.resize(dn.size() + 1);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &n, dn.data(), static_cast<int32_t>(dn.size()),
                       0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return;
  const size_t at = out.size();
  out.resize(at + dn.size() * 4 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t room = static_cast<int32_t>(out.size() - at);
    const int32_t need =
        ucol_getSortKey(collator, wide.data(), n, reinterpret_cast<uint8_t*>(out.data() + at), room);
    if (need > 0 && need <= room) {
      out.resize(at + static_cast<size_t>(need) - 1);  // without its final zero byte
      return;
    }
    if (need <= 0) break;
    out.resize(at + static_cast<size_t>(need));
  }
  out.resize(at);
}

}  // namespace asx::webconsole
