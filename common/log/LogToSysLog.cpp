#include "common/log/LogToSysLog.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/tls/NameResolver.h"

namespace asx {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// UTF-8 to ASCII: each character outside ASCII becomes '?' (two for characters
// beyond the basic plane, as a UTF-16 encoder would give).
std::string toAscii(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) len = 2;
    else if ((c & 0xF0) == 0xE0) len = 3;
    else if ((c & 0xF8) == 0xF0) len = 4;
    size_t k = 1;
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    out += (len == 4 && k == 4) ? "??" : "?";
    i += k;
  }
  return out;
}

}  // namespace

LogToSysLog::LogToSysLog(std::string host, int32_t lvl, int32_t flags, int32_t facility, std::string tag)
    : host_(std::move(host)), tag_(std::move(tag)), facility_(facility) {
  level = lvl;
  headerFlags = flags;
}

void LogToSysLog::send(int32_t lvl, const std::string& message, int32_t, std::string_view, std::string_view,
                       int32_t) {
  sendSyslogMessage(lvl, message);
}

int LogToSysLog::syslogSeverity(int32_t lvl) {
  switch (lvl) {
    case 1: return 3;
    case 3: return 4;
    case 4: return 5;
    default: return 6;
  }
}

std::string LogToSysLog::formatLine(int32_t lvl, const std::string& message, const std::tm& utc) const {
  const int pri = ((facility_ * 8) | syslogSeverity(lvl)) & 0xFF;
  return fmt::format("<{}>{} {:02} {:02}:{:02}:{:02} {}: {}", pri, kMonths[utc.tm_mon % 12], utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, tag_, toAscii(message));
}

bool LogToSysLog::inBackoff() {
  std::lock_guard<std::mutex> g(timerLock_);
  return !backoffTimer_.isTimeout();
}

void LogToSysLog::startBackoff() {
  std::lock_guard<std::mutex> g(timerLock_);
  backoffTimer_.init(backoffMs_);
}

// A lookup per line would hold every logging thread on the resolver, which
// has no deadline of its own.
bool LogToSysLog::addressOfName(sockaddr_in& out) {
  constexpr std::chrono::seconds kLookupTime{1};
  constexpr std::chrono::seconds kKept{60};
  std::lock_guard<std::mutex> g(nameLock_);
  const auto now = std::chrono::steady_clock::now();
  if (now < nameKeptUntil_) {
    out = nameAddress_;
    return true;
  }
  try {
    nameAddress_ = NameResolver::resolveIPv4(host_, kPort, now + kLookupTime);
    nameKeptUntil_ = now + kKept;
    out = nameAddress_;
    return true;
  } catch (const ResolveError&) {
    return false;
  }
}

void LogToSysLog::sendSyslogMessage(int32_t lvl, const std::string& message) {
  if (inBackoff()) return;
  const time_t now = ::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const std::string line = formatLine(lvl, message, utc);

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host_.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(kPort);
    addrLen = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host_.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(kPort);
    addrLen = sizeof(sockaddr_in6);
  } else {
    if (!addressOfName(*a4)) {
      startBackoff();
      return;
    }
    addrLen = sizeof(sockaddr_in);
  }

  const int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    startBackoff();
    return;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) startBackoff();
}

}  // namespace asx
