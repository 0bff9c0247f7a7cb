// The program's calloc (it takes the place of glibc's for every library the
// program loads): see common/util/ZeroedBlock.h for why. The sanitizers bring
// allocators of their own, which must see every block: they keep theirs.
#include <cstddef>

#include "common/util/ZeroedBlock.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ASX_OWN_CALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ASX_OWN_CALLOC 0
#endif
#endif
#ifndef ASX_OWN_CALLOC
#define ASX_OWN_CALLOC 1
#endif

#if ASX_OWN_CALLOC
extern "C" void* calloc(size_t count, size_t size) noexcept { return asx::ZeroedBlock::allocate(count, size); }
#endif
