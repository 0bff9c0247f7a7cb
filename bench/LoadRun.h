#pragma once
// What the load tools share: their workers start together once everything is
// set up, and the clock and the tool's own CPU cover only the workers' run.
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asx::bench {

// The options every load tool has, as "--name value" pairs.
struct LoadOptions {
  size_t requests = 8000;
  size_t inFlight = 32;  // over all threads
  size_t threads = 4;
  std::string user = "alice";
  std::string password = "Passw0rd!";
  std::chrono::milliseconds deadline{5000};

  // Reads the pairs from argv[first]; own(name, value) takes the tool's own
  // options and answers false for one it does not know.
  void parseOptions(int argc, char** argv, int first,
                    const std::function<bool(const std::string&, const std::string&)>& own) {
    for (int i = first; i < argc; ++i) {
      const std::string k = argv[i];
      if (i + 1 >= argc) throw std::runtime_error(k + " wants a value");
      const std::string v = argv[++i];
      if (k == "--requests") requests = std::stoul(v);
      else if (k == "--in-flight") inFlight = std::stoul(v);
      else if (k == "--threads") threads = std::stoul(v);
      else if (k == "--user") user = v;
      else if (k == "--password") password = v;
      else if (k == "--deadline-ms") deadline = std::chrono::milliseconds(std::stol(v));
      else if (!own(k, v)) throw std::runtime_error("unknown option " + k);
    }
    if (threads == 0 || inFlight == 0) throw std::runtime_error("--threads and --in-flight must be above 0");
    threads = std::min(threads, inFlight);
  }
};

inline double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct LoadTimes {
  double seconds = 0;     // wall clock, from the start of the workers to the end of the last
  double cpuSeconds = 0;  // the whole process's CPU over the same time
};

// Runs work(0) .. work(threads - 1), each on a thread of its own, released
// together after the threads exist.
inline LoadTimes runWorkers(size_t threads, const std::function<void(size_t)>& work) {
  std::barrier ready(static_cast<std::ptrdiff_t>(threads + 1));
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&ready, &work, t] {
      ready.arrive_and_wait();
      work(t);
    });
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  ready.arrive_and_wait();
  for (auto& w : workers) w.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), processCpuSeconds() - cpu0};
}

}  // namespace asx::bench
