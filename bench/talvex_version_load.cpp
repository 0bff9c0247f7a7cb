// Requests per second of GET /version through Talvex's web host, against a
// bare cpp-httplib server with that one route built here (TCP_NODELAY, a
// backlog of 1024, the same pool size, keep-alive without a count limit),
// over kept-alive connections and over a new connection per request; the
// two sides in alternating rounds. Also Talvex's resident memory idle and
// its peak under the load.
//   bench/talvex_version_load [--clients 16] [--seconds 3] [--rounds 3] [--talvex build/talvex/Talvex]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcStatus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port) {
  const int fd = asx::test::connectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one answer; false on a failure. closeAfter: the server will close.
bool readAnswer(int fd, std::string& buf, bool& closeAfter) {
  char tmp[8192];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  const std::string head = buf.substr(0, headEnd);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  size_t length = 0;
  const size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
  closeAfter = head.find("Connection: close") != std::string::npos;
  while (buf.size() < headEnd + 4 + length) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, headEnd + 4 + length);
  return true;
}

// Requests per second of c clients for the time given.
double load(int port, int clients, std::chrono::seconds time, bool keepAlive, std::atomic<size_t>& failures) {
  std::atomic<size_t> done{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> ts;
  const std::string req = keepAlive ? "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    : "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (!go) std::this_thread::yield();
      int fd = -1;
      std::string buf;
      size_t mine = 0;
      while (!stop) {
        if (fd < 0) {
          fd = connectTo(port);
          buf.clear();
          if (fd < 0) {
            ++failures;
            continue;
          }
        }
        bool closeAfter = false;
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            !readAnswer(fd, buf, closeAfter)) {
          ++failures;
          ::close(fd);
          fd = -1;
          continue;
        }
        ++mine;
        if (!keepAlive || closeAfter) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      done += mine;
    });
  }
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(time);
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

using asx::bench::median;
long kb(int pid, const char* key) { return asx::bench::statusKb(pid, key); }

}  // namespace

int main(int argc, char** argv) {
  int clients = 16, seconds = 3, rounds = 3;
  std::string talvexPath = "build/talvex/Talvex";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--clients") clients = std::stoi(v);
    else if (k == "--seconds") seconds = std::stoi(v);
    else if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--talvex") talvexPath = v;
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  talvexPath = std::filesystem::absolute(talvexPath);
  ::signal(SIGPIPE, SIG_IGN);

  // The bare reference: the one route, with the settings the library needs to be fast.
  httplib::Server bare;
  const size_t pool = 32 + 64;  // Talvex's request threads and stream threads
  bare.new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(1000000000);
  int bareFd = -1;
  bare.set_socket_options([&](socket_t fd) {
    httplib::default_socket_options(fd);
    bareFd = fd;
  });
  bare.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\"version\"", "application/json; charset=utf-8");
  });
  const int barePort = asx::test::freeTcpPort();
  if (!bare.bind_to_port("127.0.0.1", barePort)) return 1;
  ::listen(bareFd, 1024);
  std::thread bareThread([&] { bare.listen_after_bind(); });

  // Talvex in a folder of its own, with its defaults but the ports, the
  // address and a keep-alive count as unlimited as the reference's.
  asx::test::TempDir dir;
  const int port = asx::test::freeTcpPort();
  std::filesystem::create_directories(dir.file("conf"));
  asx::test::writeFile(dir.file("conf/asxprofiles.conf"),
                       asx::test::configText({{"ASXProfile 501\\WebMgmt",
                                               "listenerPortHTTP=" + std::to_string(port) +
                                                   "\nlistenerPortHTTPS=0x0\nlistenerBindAddress=\"127.0.0.1\"\n"
                                                   "keepAliveMaxCount=1000000000\n"}}));
  asx::test::ChildProcess talvex({talvexPath}, {"ASX70_ROOT=" + dir.path()}, dir.file("out.txt"));
  std::atomic<size_t> failures{0};
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/version");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::cerr << "Talvex did not answer: " << talvex.output() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const long idleKb = kb(talvex.pid(), "VmRSS");

  std::atomic<bool> sampling{true};
  std::atomic<long> peakKb{0};
  std::thread sampler([&] {
    while (sampling) {
      peakKb = std::max(peakKb.load(), kb(talvex.pid(), "VmRSS"));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::printf("%d clients, %d rounds of %d s per side and mode\n", clients, rounds, seconds);
  for (bool keepAlive : {true, false}) {
    std::vector<double> ours, ref;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(load(port, clients, std::chrono::seconds(seconds), keepAlive, failures));
      ref.push_back(load(barePort, clients, std::chrono::seconds(seconds), keepAlive, failures));
    }
    std::printf("%-16s Talvex %9.0f req/s   bare httplib %9.0f req/s   ratio %.2f\n",
                keepAlive ? "keep-alive" : "new connection", median(ours), median(ref), median(ours) / median(ref));
  }
  sampling = false;
  sampler.join();
  std::printf("Talvex resident memory: idle %ld kB, peak under load %ld kB (VmHWM %ld kB)\n", idleKb, peakKb.load(),
              kb(talvex.pid(), "VmHWM"));
  std::printf("failed requests: %zu\n", failures.load());
  talvex.signal(SIGTERM);
  talvex.wait(10s);
  bare.stop();
  bareThread.join();
  return failures.load() == 0 ? 0 : 1;
}
