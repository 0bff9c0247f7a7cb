#pragma once
// Hostile clients of the token-protocol listener for load tests: each on a
// thread of its own connects and then sends a little every interval, either
// before the TLS handshake (a handshake record that never completes) or after
// it inside the request (a token header, then the body a piece at a time).
// The service's side is seen only through the connection: a client counts as
// cut off when the service closes it. The client threads run at a lower
// priority (nice 10), since they stand in for other machines: the test's real
// clients on this one must not wait behind them for the processor.
//
//   SlowClients drip({.port = port, .count = 2000});
//   ... real logons ...
//   SlowClients::Stats s = drip.stats();
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asx {
class Pkcs12Bundle;
class TlsContext;
}

namespace asx::test {

struct SlowClientOptions {
  enum class Phase { Handshake, Request };
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 100;
  Phase phase = Phase::Handshake;
  std::chrono::milliseconds interval{3000};
  bool reconnect = false;  // connect again once cut off, as an attacker would
  std::chrono::milliseconds reconnectDelay{0};
  std::chrono::milliseconds rampUp{0};  // the clients start evenly spread over this time
  // Phase::Request: the client certificate, and what the request looks like.
  std::string p12, p12Password, caFile;
  uint32_t declaredBody = 100;  // body length the token header declares
  size_t bytesPerSend = 1;      // body bytes per interval
};

class SlowClients {
 public:
  explicit SlowClients(SlowClientOptions options);
  ~SlowClients();  // stops and joins every client
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  void stop();

  struct Stats {
    int connects = 0;
    int connectFailures = 0;
    int handshakeFailures = 0;  // Phase::Request: the handshake did not finish
    std::vector<int64_t> cutAfterMs;  // lifetime of every connection the service closed
    int open = 0;                     // connections that are still open
  };
  Stats stats() const;

 private:
  enum class End { Cut, Stopped };
  void clientLoop(std::chrono::milliseconds startDelay);
  // Sleeps unless stopped meanwhile.
  void pause(std::chrono::milliseconds ms) const;
  End dripHandshake(int fd);
  End dripRequest(int fd);
  // True when the service closed fd within ms (false also on stop).
  bool closedWithin(int fd, std::chrono::milliseconds ms) const;

  SlowClientOptions options_;
  std::unique_ptr<Pkcs12Bundle> bundle_;
  std::shared_ptr<TlsContext> context_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0}, connectFailures_{0}, handshakeFailures_{0}, open_{0};
  mutable std::mutex lock_;
  std::vector<int64_t> cutAfterMs_;
  std::vector<std::thread> threads_;
};

// What /proc shows of a process.
struct ProcessSample {
  std::chrono::steady_clock::time_point at;
  long rssKb = 0;
  int threads = 0;
  int openFiles = 0;
  uint64_t cpuTicks = 0;                     // user + system of every thread
  std::map<int, uint64_t> threadTicks;       // per thread id
};
ProcessSample sampleProcess(int pid);
// CPU share between two samples, 1.0 = one core: of the whole process, and of its busiest thread.
double cpuShare(const ProcessSample& a, const ProcessSample& b);
double busiestThreadShare(const ProcessSample& a, const ProcessSample& b);

}  // namespace asx::test
