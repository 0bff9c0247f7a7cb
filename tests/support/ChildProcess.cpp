/*
 * Runs a program by fork and exec with its output sent to a file, and follows it by polling. The
 * constructor returns without waiting for the exec. After that, wait() is the one place that
 * collects the child's status; running() and the destructor go through it and so share the stored
 * result. Tests watch the output file through output() or waitForText().
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/TestSupport.h"

namespace asx::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           const std::string& outputFile)
    : outputFile_(outputFile) {
  // Everything that allocates is built before the fork: in the child of a multithreaded process
  // another thread may have held the heap lock, and an allocation there could hang.
  const std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> envp = nullTerminated(env);
  std::vector<char*> args = nullTerminated(argv);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The child starts with no signal blocked, whatever the test runner did.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    // Reached only when the exec failed, which the parent then sees as exit code 127. _exit skips
    // the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // SIGKILL alone would leave a zombie; this wait collects it.
    wait(std::chrono::milliseconds(5000));
  }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<ChildProcess::Exit> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child's status can be collected once only, so later calls answer from the stored copy.
  if (exit_) return exit_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Exit e;
      e.signaled = WIFSIGNALED(status);
      e.code = e.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
      exit_ = e;
      return exit_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// With a zero time-out wait() still asks once, because it checks the child before the clock.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::output() const { return readFile(outputFile_); }

std::string binaryDir() {
  if (const char* s = std::getenv("ASX_BIN_DIR"); s && *s) return s;
  return ASX_BINARY_DIR_DEFAULT;
}

bool waitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace asx::test
