#pragma once
// Helpers for tests: temporary folders, child processes, free ports.
#include <chrono>
#include <string>
#include <vector>

namespace asx::test {

// The source tree, for scripts in tests/support.
std::string sourceDir();

// A fresh folder below /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // -1 when the program could not be started or was killed
  std::string out;    // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// The pointers to items' texts followed by a null pointer, as execve takes
// them; valid while items is.
std::vector<char*> nullTerminated(const std::vector<std::string>& items);

// The process environment with the entries "NAME=value" of extra put in
// (replacing the same names); made before fork, since the child may only
// call async-signal-safe functions.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

// A TCP port that nobody listens on at the moment of the call, outside the
// range of outgoing connections' ports, given to no other test process
// while this one runs, and never one that browsers refuse to load pages from.
int freeTcpPort();
// A UDP port that is free at the moment of the call, on the same terms.
int freeUdpPort();

// The IPv4 addresses ("0.0.0.0" for every address) of the sockets of this
// machine that listen on TCP port, or are bound to UDP port, from /proc/net.
std::vector<std::string> listeningAddresses(int port, bool udp);

// A blocking TCP connection to 127.0.0.1:port (TCP_NODELAY set), or -1.
int connectLoopback(int port);
// Waits until something accepts connections on 127.0.0.1:port; false after the time-out.
bool waitListening(int port, std::chrono::milliseconds timeout);

// Text of a whole file ("" when missing).
std::string readFile(const std::string& path);
// The ids of this process's threads, from the kernel's list. A thread that
// was just joined may stay listed for a moment: its last steps in the kernel
// come after the join returns.
std::vector<int> processThreadIds();
// Waits up to within until none of this process's threads is missing from
// before (every thread started since has gone); true when none is left.
bool threadsGoneSince(const std::vector<int>& before, std::chrono::milliseconds within);
void writeFile(const std::string& path, const std::string& text);

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace asx::test
