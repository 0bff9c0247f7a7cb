#include "common/util/ZeroedBlock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace asx {
namespace {

bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST(ZeroedBlock, BlocksAreClearedEvenWhereTheMemoryWasJustUsed) {
  // Sizes on both sides of the malloc bound; a block of the same size just
  // freed with garbage in it is the one malloc's thread cache hands out next.
  for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{100}, ZeroedBlock::kFromMallocUpTo,
                      ZeroedBlock::kFromMallocUpTo + 1, size_t{70000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      void* dirty = std::malloc(size == 0 ? 1 : size);
      ASSERT_NE(dirty, nullptr);
      std::memset(dirty, 0xA5, size);
      std::free(dirty);
      void* p = ZeroedBlock::allocate(1, size);
      void* q = ZeroedBlock::allocate(size, 1);
      ASSERT_NE(p, nullptr);  // calloc of nothing gives a block too
      ASSERT_NE(q, nullptr);
      EXPECT_TRUE(allZero(p, size));
      EXPECT_TRUE(allZero(q, size));
      std::free(p);
      std::free(q);
    }
  }
}

TEST(ZeroedBlock, ACountTimesSizeThatOverflowsOrCannotBeMetFailsWithEnomem) {
  const size_t half = std::numeric_limits<size_t>::max() / 2 + 1;
  std::vector<std::pair<size_t, size_t>> cases{{half, 2}, {2, half}, {std::numeric_limits<size_t>::max(), 3}};
#ifndef ASX_SANITIZER_ALLOCATOR  // a sanitizer stops the program at a size no memory can meet
  cases.emplace_back(1, std::numeric_limits<size_t>::max() - 4096);
#endif
  for (auto [count, size] : cases) {
    errno = 0;
    EXPECT_EQ(ZeroedBlock::allocate(count, size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(ZeroedBlock, ThreadsAllocatingAndFreeingAtOnceAlwaysGetZeroedBlocks) {
  auto work = [](unsigned seed) {
    std::vector<void*> held;
    bool ok = true;
    for (unsigned i = 0; i < 20000; ++i) {
      const size_t size = (seed * 7919u + i * 131u) % 1500;
      auto* p = static_cast<unsigned char*>(ZeroedBlock::allocate(1, size));
      if (p == nullptr || !allZero(p, size)) ok = false;
      if (p != nullptr) std::memset(p, 0x5A, size);  // dirty for whoever gets it next
      held.push_back(p);
      if (held.size() > 16) {
        std::free(held.front());
        held.erase(held.begin());
      }
    }
    for (void* p : held) std::free(p);
    return ok;
  };
  std::vector<std::thread> threads;
  std::vector<char> results(4, 0);
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] { results[t] = work(static_cast<unsigned>(t + 1)) ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (char r : results) EXPECT_EQ(r, 1);
}

}  // namespace
}  // namespace asx
