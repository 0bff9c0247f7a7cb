#include "common/tls/ListenerLimits.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/util/Error.h"

namespace asx {

uint32_t ListenerLimits::effectiveConnectionLimit(uint32_t configured, uint64_t fileLimit, uint64_t openFiles,
                                                  uint32_t perClient) {
  if (fileLimit == 0) return std::max<uint32_t>(configured, 1);
  const uint64_t spare = fileLimit > openFiles + kReservedFiles ? fileLimit - openFiles - kReservedFiles : 0;
  const uint64_t byFiles = std::max<uint64_t>(spare / std::max<uint32_t>(perClient, 1), 1);
  return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(configured, byFiles), 1));
}

uint64_t ListenerLimits::fileLimit() {
  rlimit files{};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 0;
}

uint64_t ListenerLimits::openFileCount() {
  std::error_code ec;
  uint64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

int ListenerLimits::listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (in >> value && value > 0) return static_cast<int>(std::min<long>(value, std::numeric_limits<int>::max()));
  return SOMAXCONN;
}

bool AcceptBackoff::transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
         err == EPERM || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
         err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

bool AcceptBackoff::outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int AcceptBackoff::failed(const LogDispatcher& log, int err) {
  ++failures_;
  if (failures_ == 1) ASX_LOG_EXC(log, Error(std::string("accept: ") + std::strerror(err)), "Listener Accept");
  const int shift = std::min(failures_ - 1, 8);
  return std::min(kMaxDelayMs, 2 << shift);
}

void AcceptBackoff::succeeded(const LogDispatcher& log) {
  if (failures_ > 1)
    ASX_LOG(log, 3, fmt::format("Listener Accept: clients are accepted again after {} failed attempts", failures_));
  failures_ = 0;
}

}  // namespace asx
