// The program's calloc (it takes the place of glibc's for every library the
// program loads): see common/util/ZeroedBlock.h for why. The sanitizer builds
// keep the sanitizer's.
#include <cstddef>

#include "common/util/ZeroedBlock.h"

#ifndef ASX_SANITIZER_ALLOCATOR
extern "C" void* calloc(size_t count, size_t size) noexcept { return asx::ZeroedBlock::allocate(count, size); }
#endif
