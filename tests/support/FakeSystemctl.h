#pragma once
// Test helpers of the status code: a log that keeps its lines, and a fake
// systemctl that records its calls and exits with a code of the test's choosing.
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "tests/support/TestSupport.h"

namespace asx::test {

class RecordingLog : public Log {
 public:
  struct Line {
    int level;
    std::string text;
  };
  void send(int32_t lvl, const std::string& message, int32_t, std::string_view, std::string_view,
            int32_t) override {
    std::lock_guard<std::mutex> l(lock_);
    lines_.push_back({lvl & 0xF, message});
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> l(lock_);
    return lines_;
  }
  // The first line at that level holding text, or "".
  std::string find(int lvl, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == lvl && l.text.find(text) != std::string::npos) return l.text;
    return "";
  }

 private:
  mutable std::mutex lock_;
  std::vector<Line> lines_;
};

// A dispatcher with one RecordingLog at level 7.
struct RecordedDispatcher {
  RecordedDispatcher() {
    auto r = std::make_unique<RecordingLog>();
    r->level = 7;
    rec = r.get();
    log.addTarget(std::move(r));
  }
  LogDispatcher log;
  RecordingLog* rec = nullptr;
};

// "<dir>/systemctl": appends "<args> <milliseconds since epoch>" to
// "<dir>/calls" and exits with the number set for its first argument, else
// the one set for all, else 0.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::string& dir);
  const std::string& program() const { return program_; }
  void setExitCode(int rc, const std::string& verb = "") const;
  // The calls' argument texts in order.
  std::vector<std::string> calls() const;
  // Milliseconds since the epoch of each call.
  std::vector<long long> callTimes() const;

 private:
  std::string dir_, program_;
};

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);

}  // namespace asx::test
