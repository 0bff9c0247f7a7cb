#pragma once
// A clock of the console's kind that the test moves by hand; copies share it.
#include <atomic>
#include <chrono>
#include <memory>

#include "webconsole/mgmt/MgmtSession.h"

namespace asx::test {

struct ManualClock {
  using TimePoint = webconsole::TimePoint;
  std::shared_ptr<std::atomic<TimePoint::rep>> ticks = std::make_shared<std::atomic<TimePoint::rep>>(
      TimePoint(std::chrono::seconds(1'800'000'000)).time_since_epoch().count());
  webconsole::Clock clock() const {
    auto t = ticks;
    return [t] { return TimePoint(TimePoint::duration(t->load())); };
  }
  void advance(TimePoint::duration d) { *ticks += d.count(); }
  TimePoint now() const { return TimePoint(TimePoint::duration(ticks->load())); }
};

}  // namespace asx::test
