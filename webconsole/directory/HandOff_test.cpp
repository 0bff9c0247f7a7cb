/*
 * Checks that a HandOff takes entries from the calling thread and passes them to a callback on
 * another thread, in order and with each restart in its place. The tests also cover two early
 * ends: a callback that throws, whose error comes back through add and finish, and an object
 * destroyed without finish, which drops what still waits. The variables the callbacks write are
 * read only after finish or destruction.
 */
#include "webconsole/directory/HandOff.h"

#include "common/ldap/LDAPConnection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asx::webconsole {
namespace {

LDAPEntry entry(int i) { return LDAPEntry{"uid=u" + std::to_string(i), {{"cn", {std::to_string(i)}}}}; }

TEST(HandOff, EveryEntryInOrderWithTheRestartsBetween) {
  std::vector<std::string> seen;
  const auto reader = std::this_thread::get_id();
  bool otherThread = true;
  HandOff<LDAPEntry> p([&] { seen.push_back("restart"); },
                  [&](LDAPEntry&& e) {
                    otherThread = otherThread && std::this_thread::get_id() != reader;
                    seen.push_back(e.dn);
                  });
  p.restart();
  const int n = static_cast<int>(HandOff<LDAPEntry>::kBatchSize * HandOff<LDAPEntry>::kBatches * 3 + 5);
  for (int i = 0; i < 7; ++i) p.add(entry(i));
  p.restart();  // an attempt that starts over
  for (int i = 0; i < n; ++i) p.add(entry(i));
  p.finish();
  // Seven entries of the first attempt, n of the second and two restarts: the restarts sit at 0
  // and 8, and the second attempt starts at 9.
  ASSERT_EQ(seen.size(), static_cast<size_t>(7 + n + 2));
  EXPECT_EQ(seen[0], "restart");
  EXPECT_EQ(seen[8], "restart");
  for (int i = 0; i < n; ++i) ASSERT_EQ(seen[9 + i], "uid=u" + std::to_string(i));
  EXPECT_TRUE(otherThread);
}

TEST(HandOff, TheWorkersFailureStopsTheReader) {
  int worked = 0;
  HandOff<LDAPEntry> p([] {}, [&](LDAPEntry&&) {
    if (++worked == 3) throw std::runtime_error("bad entry");
  });
  p.restart();
  // The reader learns of it at a later hand-over at the latest, and from finish.
  bool thrown = false;
  try {
    for (int i = 0; i < 100000 && !thrown; ++i) p.add(entry(i));
  } catch (const std::runtime_error& e) {
    thrown = true;
    EXPECT_STREQ(e.what(), "bad entry");
  }
  EXPECT_TRUE(thrown);
  EXPECT_THROW(p.finish(), std::runtime_error);
  // Still 3: after the throw the callback gets no further entry.
  EXPECT_EQ(worked, 3);
}

TEST(HandOff, LeftBeforeTheEndDropsWhatWaits) {
  int worked = 0;
  {
    HandOff<LDAPEntry> p([] {}, [&](LDAPEntry&&) {
      ++worked;
      // The pause keeps the worker behind the reader, so entries still wait when p goes away.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < static_cast<int>(HandOff<LDAPEntry>::kBatchSize * 4); ++i) p.add(entry(i));
  }  // the reader failed: no finish
  EXPECT_LT(worked, static_cast<int>(HandOff<LDAPEntry>::kBatchSize * 4));
}

}  // namespace
}  // namespace asx::webconsole
