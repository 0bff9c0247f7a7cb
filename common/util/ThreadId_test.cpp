#include "common/util/ThreadId.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace asx {
namespace {

uint32_t kernelId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

TEST(ThreadId, EachThreadGetsItsOwnKernelIdEveryTime) {
  EXPECT_EQ(currentThreadId(), kernelId());
  EXPECT_EQ(currentThreadId(), kernelId()) << "asked again";
  std::vector<uint32_t> seen(8), kernel(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      currentThreadId();
      seen[i] = currentThreadId();
      kernel[i] = kernelId();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, kernel);
  std::set<uint32_t> distinct(seen.begin(), seen.end());
  distinct.insert(currentThreadId());
  EXPECT_EQ(distinct.size(), seen.size() + 1);
}

TEST(ThreadId, AForkedChildHasItsNewId) {
  const uint32_t parent = currentThreadId();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(currentThreadId() == kernelId() && currentThreadId() != parent ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(currentThreadId(), parent);
}

}  // namespace
}  // namespace asx
