#pragma once

#include <cstddef>

// Set where a sanitizer brings its own allocator, which must see every block:
// there allocate() is the sanitizer's calloc and no program replaces calloc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ASX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ASX_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace asx {

// Zero-filled blocks for a program's calloc. glibc's calloc takes an arena's
// lock on every call: its per-thread cache of small blocks serves malloc
// only. The LDAP library zero-allocates every message and element it builds
// or reads, so with many request threads on a few shared arenas those calls
// queued on the locks and put threads to sleep. Small blocks come from glibc's
// malloc (and so from the thread's cache) and are cleared here; larger ones
// from glibc's calloc, which knows when fresh pages need no clearing. Either
// way the block is glibc's and free() takes it back.
class ZeroedBlock {
 public:
  // Blocks up to this size come from malloc: the largest the thread cache holds.
  static constexpr size_t kFromMallocUpTo = 1024;
  // count * size zero octets; nullptr with errno ENOMEM when the product
  // overflows or there is no memory, as calloc.
  static void* allocate(size_t count, size_t size) noexcept;
};

}  // namespace asx
