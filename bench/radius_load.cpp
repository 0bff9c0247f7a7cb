// Load tool: PAP Access-Requests against one RADIUS server, several in
// flight, every answer checked. Unlike radclient it spreads the requests over
// several threads, each with a socket of its own, so that the tool is not the
// limit of what it measures.
//   radius_load HOST:PORT SECRET [options]
//     --requests N    total requests (8000)
//     --in-flight W   requests outstanding at any time, over all threads (32)
//     --threads T     sending threads, one socket each (4)
//     --user NAME --password PW   the logon (alice / Passw0rd!)
//     --deadline-ms D how long one request may wait for its answer (5000);
//                     a request past it counts as failed, never sent again
// Every request has a hidden User-Password and a Message-Authenticator. An
// answer counts as accepted only when it is an Access-Accept to an
// outstanding identifier whose Response Authenticator checks with the secret,
// and its Message-Authenticator too when it has one. Prints one line of
// key=value figures: requests accepted failed (timed_out rejected bad_answer
// stray) without_message_authenticator seconds rate (accepted per second)
// cpu_ms (this tool's CPU per request).
// Exit status 0 only when every request was accepted and no answer was bad.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "radiusgw/RadiusAttribute.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/Utils.h"
#include "bench/LoadRun.h"

namespace {

using namespace asx::NaxRadius;
using Clock = std::chrono::steady_clock;

struct Args : asx::bench::LoadOptions {
  sockaddr_in server{};
  std::string secret;
};

sockaddr_in parseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("HOST:PORT expected, got " + text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + text.substr(0, colon));
  return a;
}

Args parse(int argc, char** argv) {
  if (argc < 3) throw std::runtime_error("usage: radius_load HOST:PORT SECRET [options]");
  Args a;
  a.server = parseEndpoint(argv[1]);
  a.secret = argv[2];
  a.parseOptions(argc, argv, 3, [](const std::string&, const std::string&) { return false; });
  // One socket's identifiers are one octet; half of them stay unused so that
  // a late answer never meets a new request under its old identifier soon.
  if ((a.inFlight + a.threads - 1) / a.threads > 128)
    throw std::runtime_error("at most 128 requests in flight per thread");
  return a;
}

struct Counts {
  size_t accepted = 0;
  size_t timedOut = 0;
  size_t rejected = 0;   // a well-signed answer that is not an Access-Accept
  size_t badAnswer = 0;  // unparsable, or an authenticator that does not check (its request stays out)
  size_t stray = 0;      // no outstanding request has its identifier
  size_t withoutMessageAuthenticator = 0;  // answers that carry none
};

// One thread's share: its own socket, its own identifiers.
class Sender {
 public:
  Sender(const Args& args, size_t requests, size_t window)
      : args_(args), quota_(requests), window_(window), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int buffer = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&args_.server), sizeof args_.server) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void run() {
    while (sent_ < quota_ || outstanding_ > 0) {
      while (sent_ < quota_ && outstanding_ < window_) sendOne();
      waitAndReceive();
      expire();
    }
  }
  const Counts& counts() const { return counts_; }

 private:
  struct Slot {
    bool busy = false;
    Authenticator authenticator{};
    Clock::time_point deadline{};
  };

  void sendOne() {
    // A request still out under the next identifier keeps it: at most half
    // of them are out, so a free one is near.
    while (slots_[nextId_].busy) ++nextId_;
    const uint8_t id = nextId_++;
    Slot& slot = slots_[id];
    slot.authenticator = Utils::AccessRequestAuthenticator();
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, id);
    p.SetAuthenticator(args_.secret, slot.authenticator);
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, args_.user));
    const std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(args_.password.data()), args_.password.size());
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_PASSWORD,
                                   Utils::EncodePapPassword(pw, slot.authenticator, args_.secret)));
    p.SetMessageAuthenticator(args_.secret, std::nullopt);
    const auto out = p.encoded();
    slot.deadline = Clock::now() + args_.deadline;
    slot.busy = true;
    ++outstanding_;
    ++sent_;
    if (::send(fd_, out.data(), out.size(), 0) < 0) {
      // Counted as lost when its deadline passes, as a dropped datagram would be.
      std::cerr << "send: " << std::strerror(errno) << "\n";
    }
  }

  void waitAndReceive() {
    Clock::time_point first = Clock::time_point::max();
    for (const Slot& s : slots_)
      if (s.busy) first = std::min(first, s.deadline);
    const auto now = Clock::now();
    int timeout = 0;
    if (first > now) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, 1000));
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout) <= 0) return;
    std::array<uint8_t, 4096> buffer;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) return;
      check(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    }
  }

  void check(std::span<const uint8_t> datagram) {
    const RadiusPacket answer(datagram);
    if (!answer.Valid()) {
      ++counts_.badAnswer;
      return;
    }
    Slot& slot = slots_[answer.identifier()];
    if (!slot.busy) {
      ++counts_.stray;
      return;
    }
    // Servers from before the Blast-RADIUS advisory sign only EAP answers
    // with a Message-Authenticator: one that is there must check, and the
    // answers without one are counted.
    const bool signedAnswer = answer.hasMessageAuthenticator();
    if (!answer.verifyResponseAuthenticator(slot.authenticator, args_.secret) ||
        (signedAnswer && !answer.verifyMessageAuthenticator(args_.secret, slot.authenticator))) {
      // Perhaps a late answer to an earlier user of the identifier: the
      // request stays outstanding until its own answer or its deadline.
      ++counts_.badAnswer;
      return;
    }
    slot.busy = false;
    --outstanding_;
    if (!signedAnswer) ++counts_.withoutMessageAuthenticator;
    if (answer.code() == RadiusCode::ACCESS_ACCEPT)
      ++counts_.accepted;
    else
      ++counts_.rejected;
  }

  void expire() {
    const auto now = Clock::now();
    for (Slot& s : slots_)
      if (s.busy && s.deadline <= now) {
        s.busy = false;
        --outstanding_;
        ++counts_.timedOut;
      }
  }

  const Args& args_;
  const size_t quota_;
  const size_t window_;
  const int fd_;
  std::array<Slot, 256> slots_{};
  uint8_t nextId_ = 0;
  size_t sent_ = 0;
  size_t outstanding_ = 0;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args args = parse(argc, argv);
    std::vector<std::unique_ptr<Sender>> senders;
    for (size_t t = 0; t < args.threads; ++t) {
      const size_t requests = args.requests / args.threads + (t < args.requests % args.threads ? 1 : 0);
      const size_t window = args.inFlight / args.threads + (t < args.inFlight % args.threads ? 1 : 0);
      senders.push_back(std::make_unique<Sender>(args, requests, window));
    }
    const asx::bench::LoadTimes times = asx::bench::runWorkers(args.threads, [&](size_t t) { senders[t]->run(); });
    const double seconds = times.seconds;
    const double cpu = times.cpuSeconds;

    Counts all;
    for (const auto& s : senders) {
      const Counts& c = s->counts();
      all.accepted += c.accepted;
      all.timedOut += c.timedOut;
      all.rejected += c.rejected;
      all.badAnswer += c.badAnswer;
      all.stray += c.stray;
      all.withoutMessageAuthenticator += c.withoutMessageAuthenticator;
    }
    std::printf(
        "requests=%zu accepted=%zu failed=%zu timed_out=%zu rejected=%zu bad_answer=%zu stray=%zu "
        "without_message_authenticator=%zu seconds=%.3f "
        "rate=%.0f cpu_ms=%.3f\n",
        args.requests, all.accepted, args.requests - all.accepted, all.timedOut, all.rejected, all.badAnswer, all.stray,
        all.withoutMessageAuthenticator, seconds,
        static_cast<double>(all.accepted) / seconds, args.requests ? cpu * 1000.0 / args.requests : 0.0);
    return all.accepted == args.requests && all.badAnswer == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "radius_load: " << e.what() << "\n";
    return 2;
  }
}
