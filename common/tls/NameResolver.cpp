#include "common/tls/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace asx {

namespace {

// One lookup, shared by the asking thread and the thread that runs it.
struct Lookup {
  std::mutex m;
  std::condition_variable finished;
  bool done = false;        // guarded by m
  bool abandoned = false;   // guarded by m
  int rc = 0;               // guarded by m
  std::vector<ResolvedAddress> result;  // guarded by m
};

std::atomic<size_t> running{0};    // lookup threads alive
std::atomic<size_t> abandoned{0};  // of them, given up by their caller

addrinfo tcpHints(int flags) {
  addrinfo h{};
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  h.ai_protocol = IPPROTO_TCP;
  h.ai_flags = flags;
  return h;
}

std::vector<ResolvedAddress> collect(const addrinfo* list) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addr == nullptr ||
        a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    ResolvedAddress r;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    r.family = a->ai_family;
    out.push_back(r);
  }
  return out;
}

// getaddrinfo as it stands: the answer, or the error code.
int lookUp(const std::string& host, const std::string& service, int flags, std::vector<ResolvedAddress>& out) {
  const addrinfo hints = tcpHints(flags);
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == 0) {
    out = collect(res);
    ::freeaddrinfo(res);
  }
  return rc;
}

void runLookup(const std::shared_ptr<Lookup>& l, const std::string& host, const std::string& service) {
  std::vector<ResolvedAddress> out;
  const int rc = lookUp(host, service, AI_NUMERICSERV, out);
  std::lock_guard<std::mutex> g(l->m);
  l->rc = rc;
  l->result = std::move(out);
  l->done = true;
  if (l->abandoned) --abandoned;
  --running;
  l->finished.notify_all();
}

std::vector<ResolvedAddress> resolveByName(const std::string& host, const std::string& service,
                                           NameResolver::Clock::time_point deadline) {
  if (++running > NameResolver::kMaxLookups) {
    --running;
    throw ResolveError("Name resolution of '" + host + "' refused: too many lookups in progress");
  }
  auto l = std::make_shared<Lookup>();
  try {
    std::thread(runLookup, l, host, service).detach();
  } catch (const std::system_error& e) {
    --running;
    throw ResolveError("Name resolution of '" + host + "' failed: " + e.what());
  }
  std::unique_lock<std::mutex> g(l->m);
  if (!l->finished.wait_until(g, deadline, [&] { return l->done; })) {
    l->abandoned = true;
    ++abandoned;
    throw ResolveError("Name resolution of '" + host + "' did not end in time");
  }
  if (l->rc != 0) throw ResolveError("Name resolution of '" + host + "' failed: " + ::gai_strerror(l->rc));
  if (l->result.empty()) throw ResolveError("Name resolution of '" + host + "' gave no address");
  return std::move(l->result);
}

}  // namespace

std::string ResolvedAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, buf, sizeof buf);
  else if (family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::vector<ResolvedAddress> NameResolver::resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
  if (host.empty()) throw ResolveError("No host name to resolve");
  const std::string service = std::to_string(port);
  // A numeric address needs no resolver.
  std::vector<ResolvedAddress> numeric;
  if (lookUp(host, service, AI_NUMERICHOST | AI_NUMERICSERV, numeric) == 0 && !numeric.empty()) return numeric;
  return resolveByName(host, service, deadline);
}

std::optional<sockaddr_in> NameResolver::firstIPv4(const std::vector<ResolvedAddress>& addresses) {
  for (const ResolvedAddress& r : addresses) {
    if (r.family != AF_INET) continue;
    sockaddr_in a{};
    std::memcpy(&a, &r.address, sizeof a);
    return a;
  }
  return std::nullopt;
}

sockaddr_in NameResolver::resolveIPv4(const std::string& host, uint16_t port, Clock::time_point deadline) {
  if (const auto a = firstIPv4(resolve(host, port, deadline))) return *a;
  throw ResolveError("Name resolution of '" + host + "' gave no IPv4 address");
}

size_t NameResolver::pendingAbandoned() { return abandoned.load(); }

}  // namespace asx
