#pragma once
// A log target that threads may write to while the test reads it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log/Log.h"

namespace asx::test {

struct SharedRecorder : Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int32_t, std::string>> got;
  // lvl: the highest level admitted; categories: the mask bits admitted.
  explicit SharedRecorder(int32_t lvl = 7, int32_t categories = 0) {
    level = lvl;
    mask = categories;
  }
  void send(int32_t l, const std::string& msg, int32_t, std::string_view, std::string_view, int32_t) override {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back(l, msg);
    cv.notify_all();
  }
  // Waits until a record of level lvl holds part.
  bool waitFor(int32_t lvl, const std::string& part,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, timeout, [&] { return countLocked(lvl, part) > 0; });
  }
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return waitFor(-1, part, timeout);
  }
  // Waits until n records of any level hold part.
  bool waitForCount(const std::string& part, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, timeout, [&] { return countLocked(-1, part) >= n; });
  }
  bool has(int32_t lvl, const std::string& part) { return count(lvl, part) > 0; }
  bool has(const std::string& part) { return count(part) > 0; }
  // Every record's text, one a line.
  std::string all() {
    std::lock_guard<std::mutex> g(m);
    std::string out;
    for (const auto& r : got) out += r.second + "\n";
    return out;
  }
  // Records that hold part, of level lvl (any level when lvl < 0).
  size_t count(int32_t lvl, const std::string& part) {
    std::lock_guard<std::mutex> g(m);
    return countLocked(lvl, part);
  }
  size_t count(const std::string& part) { return count(-1, part); }

 private:
  size_t countLocked(int32_t lvl, const std::string& part) const {
    size_t n = 0;
    for (const auto& r : got) n += (lvl < 0 || r.first == lvl) && r.second.find(part) != std::string::npos;
    return n;
  }
};

}  // namespace asx::test
