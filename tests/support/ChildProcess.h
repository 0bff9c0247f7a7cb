#pragma once
// A program started in the background for a test, its output going to a file.
// The destructor kills it (SIGKILL) when it still runs.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace asx::test {

class ChildProcess {
 public:
  // Starts argv[0] (PATH lookup) with extra environment entries "NAME=value".
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& outputFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the end; none when it still runs after the time-out.
  struct Exit {
    bool signaled = false;
    int code = 0;  // exit code, or the signal number when signaled
  };
  std::optional<Exit> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string output() const;

 private:
  int pid_ = -1;
  std::string outputFile_;
  std::optional<Exit> exit_;
};

// The build folder (ASX_BIN_DIR, set by ctest).
std::string binaryDir();
// Waits until a file holds the text; false after the time-out.
bool waitForText(const std::string& file, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

}  // namespace asx::test
