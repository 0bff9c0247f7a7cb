/*
 * Runs a program to its end, captures its standard output and error separately and returns its
 * exit code, all within one deadline. runWait starts the child in a process group of its own,
 * reads both pipes until they close and then collects the exit status. If the time runs out or a
 * step fails after the start, the whole group is killed and the caller gets an exception. The pipe
 * ends close themselves when they go out of scope, so the error paths need no cleanup for them.
 */
#include "webconsole/status/ExecConsoleProcess.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "common/log/Log.h"
#include "common/util/Error.h"

extern char** environ;

namespace asx {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec keeps both ends out of other programs that the console starts meanwhile. A stray
// copy of the write end would hold the pipe open and delay its end.
void makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("pipe failed: ") + std::strerror(errno));
  p.read.fd = fds[0];
  p.write.fd = fds[1];
}

// Never negative, since poll would take that as waiting without limit. The upper bound of one
// minute only makes drain go round its loop again.
int remainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

pid_t spawn(const std::string& command, const std::vector<std::string>& args, Pipe& out, Pipe& err) {
  std::vector<std::string> argvText{command};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // The pointers refer to the strings in argvText, so that vector must be complete before this
  // loop and stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A child that reads its input gets end-of-file at once instead of waiting until the deadline.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  // A group of its own, so that a kill at the deadline reaches what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // the console blocks its stop signals; the child must not inherit that
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not used here.
  if (rc != 0) throw Error("Starting '" + command + "' failed: " + std::strerror(rc));
  return pid;
}

// Reads both pipes to their ends or to the deadline; false at the deadline.
bool drain(Fd& out, Fd& err, std::string& outText, std::string& errText, Clock::time_point end) {
  char buf[65536];
  while (out.fd >= 0 || err.fd >= 0) {
    // A closed pipe has fd -1, which poll skips, so the loop goes on with the other one alone.
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    const int left = remainingMs(end);
    if (left == 0) return false;
    const int n = ::poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(std::string("poll failed: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? outText : errText;
      const ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      // Output beyond kMaxCapture is still read but dropped. If reading stopped there, the child
      // could block on a full pipe and never end.
      const size_t room = ExecConsoleProcess::kMaxCapture - std::min(text.size(), ExecConsoleProcess::kMaxCapture);
      text.append(buf, std::min(static_cast<size_t>(got), room));
    }
  }
  return true;
}

// The exit status once the child has ended; none at the deadline.
std::optional<int> reap(pid_t pid, Clock::time_point end) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, becomes 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) throw Error(std::string("waitpid failed: ") + std::strerror(errno));
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Also waits for the child, so that no zombie remains. The wait is short because SIGKILL cannot be
// caught or ignored.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ';');
  return text;
}

}  // namespace

std::string ExecConsoleProcess::joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

int ExecConsoleProcess::runWait(const std::string& command, const std::vector<std::string>& args,
                                std::string& out, std::string& err, const LogDispatcher* log,
                                std::chrono::milliseconds deadline) {
  if (log) ASX_LOG(*log, 7, "EXEC cmd: '" + command + ", args: '" + joinArgs(args) + "'");
  out.clear();
  err.clear();
  Pipe outPipe, errPipe;
  makePipe(outPipe);
  makePipe(errPipe);
  const auto end = Clock::now() + deadline;
  const pid_t pid = spawn(command, args, outPipe, errPipe);
  // The parent must give up its write ends, or drain would never see the end of either pipe.
  outPipe.write.reset();
  errPipe.write.reset();

  std::optional<int> code;
  try {
    if (drain(outPipe.read, errPipe.read, out, err, end)) code = reap(pid, end);
  } catch (...) {
    killGroup(pid);
    throw;
  }
  // Reached when either the reading or the wait for the exit ran out of time.
  if (!code) {
    killGroup(pid);
    throw Error(fmt::format("'{}' did not end within {} ms and was killed", command, deadline.count()));
  }
  if (log)
    ASX_LOG(*log, 7,
            fmt::format("EXEC exitCode: {0} {1}/{2} '{3}'", *code, out.size(), err.size(),
                        oneLine(err.empty() ? out : err)));
  return *code;
}

}  // namespace asx
