#include "webconsole/directory/UMUser.h"

#include <unicode/ucol.h>

#include <memory>

namespace asx::webconsole {

int UMUserComparer::Compare(const UMUser& a, const UMUser& b) {
  if (a.dn == b.dn) return 0;
  struct Closer {
    void operator()(UCollator* c) const { ucol_close(c); }
  };
  // A collator per thread: one is not to be used by two threads at once.
  thread_local std::unique_ptr<UCollator, Closer> collator = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCollator, Closer>(ucol_open("", &err));
  }();
  if (collator) {
    UErrorCode err = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(collator.get(), a.dn.data(), static_cast<int32_t>(a.dn.size()),
                                                b.dn.data(), static_cast<int32_t>(b.dn.size()), &err);
    if (U_SUCCESS(err) && r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
  }
  // Texts the collation cannot tell apart still get a fixed order.
  return a.dn < b.dn ? -1 : 1;
}

}  // namespace asx::webconsole
