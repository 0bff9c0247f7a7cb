#include "webconsole/mgmt/DirectoryLookups.h"

#include "tests/support/TestGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;

// A directory whose lookups wait while the gate is closed; it counts the
// lookups it serves at once and in all, and fails for the name "broken".
struct SlowDirectory : UM {
  explicit SlowDirectory(test::TestGate& gate) : gate(gate) {}
  test::TestGate& gate;
  std::atomic<int> busy{0}, mostAtOnce{0}, served{0};
  void connect() override {}
  std::vector<UMUser> getUsers() override { return {}; }
  bool hasUser(const std::string& name) override {
    const int now = ++busy;
    for (int m = mostAtOnce; now > m && !mostAtOnce.compare_exchange_weak(m, now);) {
    }
    gate.pass();
    ++served;
    --busy;
    if (name == "broken") {
      setState(false, "gone away");
      throw std::runtime_error("LDAP request failed with ResultCode: Unavailable");
    }
    setState(true, "");
    return name == "alice";
  }
  std::vector<UMGroup> getGroups() override { return {}; }
  void updateUserAMA(const UMUser&) override {}
  void updateGroupAMCA(const UMGroup&) override {}
  bool updateGroup(UMGroup&) override { return true; }
};

struct DirectoryLookupsTest : ::testing::Test {
  test::TestGate gate{true};
  SlowDirectory shared{gate};
  std::mutex madeLock;
  std::vector<std::shared_ptr<SlowDirectory>> made;
  DirectoryLookups lookups{[this] {
                             auto d = std::make_shared<SlowDirectory>(gate);
                             std::lock_guard<std::mutex> g(madeLock);
                             made.push_back(d);
                             return d;
                           },
                           3};
};

TEST_F(DirectoryLookupsTest, AnswersAsTheDirectoryAndKeepsIdleObjects) {
  EXPECT_TRUE(lookups.hasUser("alice", shared));
  EXPECT_FALSE(lookups.hasUser("bob", shared));
  EXPECT_TRUE(lookups.hasUser("alice", shared));
  EXPECT_EQ(lookups.made(), 1u) << "one sign-in after another needs one connection";
  EXPECT_EQ(made[0]->served, 3);
  EXPECT_EQ(shared.served, 0);
}

// Lookups at once each get an object of their own up to the bound; one more
// goes to the shared directory; afterwards the objects are used again.
TEST_F(DirectoryLookupsTest, OverlappingLookupsUseOneObjectEachUpToTheBound) {
  gate.set(false);
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { found += lookups.hasUser("alice", shared) ? 1 : 0; });
  ASSERT_TRUE(gate.waitInside(4));
  EXPECT_EQ(lookups.made(), 3u);
  EXPECT_EQ(shared.busy, 1) << "the fourth waits on the shared directory, not for a pooled one";
  gate.set(true);
  for (auto& t : ts) t.join();
  EXPECT_EQ(found, 4);
  for (const auto& d : made) EXPECT_EQ(d->mostAtOnce, 1) << "an object serves one lookup at a time";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lookups.hasUser("alice", shared));
  EXPECT_EQ(lookups.made(), 3u);
  EXPECT_EQ(shared.served, 1);
}

// A failure reaches the caller, shows in the shared directory's state as its
// own request's would, and the object serves the next lookup.
TEST_F(DirectoryLookupsTest, AFailureIsThrownShownAndTheObjectKept) {
  shared.setState(true, "");
  EXPECT_THROW(lookups.hasUser("broken", shared), std::runtime_error);
  EXPECT_FALSE(shared.connected());
  EXPECT_EQ(shared.lastError(), "gone away");
  EXPECT_TRUE(lookups.hasUser("alice", shared));
  EXPECT_TRUE(shared.connected());
  EXPECT_EQ(lookups.made(), 1u);
}

TEST(DirectoryLookups, AFactoryThatFailsOrMakesNothingLeavesTheBoundAsItWas) {
  test::TestGate gate{true};
  SlowDirectory shared(gate);
  int calls = 0;
  DirectoryLookups throwing(
      [&]() -> std::shared_ptr<UM> {
        ++calls;
        throw std::runtime_error("no settings");
      },
      2);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(throwing.hasUser("alice", shared), std::runtime_error);
  EXPECT_EQ(calls, 3) << "a failed making does not use up the bound";
  EXPECT_EQ(throwing.made(), 0u);
  DirectoryLookups none([] { return std::shared_ptr<UM>(); }, 2);
  EXPECT_TRUE(none.hasUser("alice", shared));
  EXPECT_EQ(none.made(), 0u);
  EXPECT_EQ(shared.served, 1);
}

}  // namespace
}  // namespace asx::webconsole
