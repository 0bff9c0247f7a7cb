#include "common/util/ZeroedBlock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// glibc's own entry points: a program that defines calloc still reaches them.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace asx {

void* ZeroedBlock::allocate(size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
#ifdef ASX_SANITIZER_ALLOCATOR
  return std::calloc(count, size);
#else
  if (total > kFromMallocUpTo) return __libc_calloc(count, size);
  void* p = __libc_malloc(total);
  if (p != nullptr) std::memset(p, 0, total);
  return p;
#endif
}

}  // namespace asx
