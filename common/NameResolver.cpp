#include "common/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace asx {

namespace {

// One asynchronous lookup; the C library writes into it until it is done.
struct Lookup {
  gaicb request{};
  addrinfo hints{};
  std::string name;
  std::string service;
  ~Lookup() {
    if (request.ar_result) ::freeaddrinfo(request.ar_result);
  }
};

// Lookups given up at their deadline while the library still works on them.
std::mutex abandonedLock;
std::vector<std::unique_ptr<Lookup>>& abandoned() {
  static std::vector<std::unique_ptr<Lookup>> list;  // guarded by abandonedLock
  return list;
}

void sweepAbandoned() {
  std::lock_guard<std::mutex> g(abandonedLock);
  std::erase_if(abandoned(), [](const std::unique_ptr<Lookup>& l) { return ::gai_error(&l->request) != EAI_INPROGRESS; });
}

void abandon(std::unique_ptr<Lookup> l) {
  const int rc = ::gai_cancel(&l->request);
  if (rc == EAI_CANCELED || rc == EAI_ALLDONE) return;  // nothing refers to it any more
  std::lock_guard<std::mutex> g(abandonedLock);
  abandoned().push_back(std::move(l));
}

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

std::vector<ResolvedAddress> resolveByName(const std::string& host, const std::string& service,
                                           NameResolver::Clock::time_point deadline) {
  auto l = std::make_unique<Lookup>();
  l->name = host;
  l->service = service;
  l->hints = tcpHints(AI_NUMERICSERV);
  l->request.ar_name = l->name.c_str();
  l->request.ar_service = l->service.c_str();
  l->request.ar_request = &l->hints;
  gaicb* list[] = {&l->request};
  int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) throw ResolveError("Name resolution of '" + host + "' failed: " + ::gai_strerror(rc));
  while ((rc = ::gai_error(&l->request)) == EAI_INPROGRESS) {
    const auto left = deadline - NameResolver::Clock::now();
    if (left <= NameResolver::Clock::duration::zero()) {
      abandon(std::move(l));
      throw ResolveError("Name resolution of '" + host + "' did not end in time");
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[] = {&l->request};
    ::gai_suspend(wait, 1, &ts);  // done, timed out or interrupted: the loop looks again
  }
  if (rc != 0) throw ResolveError("Name resolution of '" + host + "' failed: " + ::gai_strerror(rc));
  std::vector<ResolvedAddress> out = collect(l->request.ar_result);
  if (out.empty()) throw ResolveError("Name resolution of '" + host + "' gave no address");
  return out;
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
  sweepAbandoned();
  const std::string service = std::to_string(port);
  // A numeric address needs no resolver.
  const addrinfo numeric = tcpHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &res) == 0) {
    std::vector<ResolvedAddress> out = collect(res);
    ::freeaddrinfo(res);
    if (!out.empty()) return out;
  }
  return resolveByName(host, service, deadline);
}

size_t NameResolver::pendingAbandoned() {
  sweepAbandoned();
  std::lock_guard<std::mutex> g(abandonedLock);
  return abandoned().size();
}

}  // namespace asx
