#include "proxy/analytics/AGWAnalytics.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <string_view>

#include "common/token/DynTokenTables.h"

namespace asx {

std::mutex AGWAnalytics::lock_;

namespace {

constexpr const char* kColumns[] = {
    "MsgType:uint", "UUID:string", "Time:DateTime", "connectionNr:uint", "workerThreadNr:uint", "activeThreads:uint",
    "ClientType:uint", "ClientVersion:string", "Wkst:string", "Username:string", "Uid:string", "SyncType:uint",
    "SmartCardAuth:bool", "SmartCardCertDN:string", "SmartCardCertSerial:string", "SmartCardCertHash:string",
    "UsedProfile:uint", "Status:uint", "StatusAuth:uint", "TTL:uint", "TimeClientHandshake:uint", "TimeAuth:uint",
    "TimeAgent:uint", "TimeAPX:uint", "TimeTotal:uint", "ExceptionCode:uint", "ExceptionSource:string",
    "ExceptionText:string", "PageFaultCount:uint", "PeakWorkingSetSize:uint", "WorkingSetSize:uint",
    "PagefileUsage:uint", "PeakPagefileUsage:uint", "PrivateUsage:uint", "OTPEnrollmentResult:string", "Domain[]",
    "Domain[].Name:string", "Domain[].AgentName:string", "Domain[].Status:uint", "Domain[].Action:uint",
    "Domain[].TimeTotal:uint", "Domain[].ExceptionCode:uint", "Domain[].ExceptionSource:string",
    "Domain[].ExceptionText:string", "CheckSum:string"};

struct MemoryFigures {
  uint64_t peakRss = 0, rss = 0, swap = 0, peakSwap = 0, data = 0;
};

// The process's memory figures from /proc/self/status (kB values): a plain
// read into a buffer on the stack, no stream.
MemoryFigures readMemoryFigures() {
  MemoryFigures m;
  char text[8192];
  size_t size = 0;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return m;
  for (ssize_t n; size < sizeof text && (n = ::read(fd, text + size, sizeof text - size)) > 0;)
    size += static_cast<size_t>(n);
  ::close(fd);
  std::string_view rest(text, size);
  auto value = [](std::string_view line) {
    uint64_t kb = 0;
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos) return kb;
    std::from_chars(line.data() + i, line.data() + line.size(), kb);
    return kb * 1024;
  };
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon), v = line.substr(colon + 1);
    if (key == "VmHWM") m.peakRss = value(v);
    else if (key == "VmRSS") m.rss = value(v);
    else if (key == "VmSwap") m.swap = value(v);
    else if (key == "VmData") m.data = value(v);
  }
  m.peakSwap = m.swap;  // Linux keeps no peak of swapped memory
  return m;
}

// The figures at most kMemoryFiguresAge old: the kernel's status text costs
// more than the rest of a record, and records come thousands per second.
constexpr std::chrono::milliseconds kMemoryFiguresAge{100};

MemoryFigures memoryFigures() {
  static std::mutex lock;
  static MemoryFigures cached;
  static std::chrono::steady_clock::time_point readAt{};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (readAt != std::chrono::steady_clock::time_point{} && now - readAt < kMemoryFiguresAge) return cached;
  }
  const MemoryFigures fresh = readMemoryFigures();  // not under the lock: it is a file read
  std::lock_guard<std::mutex> guard(lock);
  cached = fresh;
  readAt = now;
  return fresh;
}

}  // namespace

namespace {

// value in decimal with at least width digits (leading zeros).
void appendDecimal(std::string& out, uint32_t value, int width = 0) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (auto n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

using Message = AGWAnalytics::AGWAnalyticsMessage;

// The time column: "YYYY.MM.DD hh:mm:ss.mmm " (fields of the broken-down
// time are never negative).
std::string recordTime(const std::tm& utc, int millisecond) {
  std::string time;
  auto field = [&time](int value, int width, char after) {
    appendDecimal(time, static_cast<uint32_t>(std::max(value, 0)), width);
    time += after;
  };
  field(utc.tm_year + 1900, 4, '.');
  field(utc.tm_mon + 1, 2, '.');
  field(utc.tm_mday, 2, ' ');
  field(utc.tm_hour, 2, ':');
  field(utc.tm_min, 2, ':');
  field(utc.tm_sec, 2, '.');
  field(millisecond, 3, ' ');
  return time;
}

// Workstation, user name and uid; left empty in an anonymous file.
void addUserFields(Message& m, const DynToken& userToken, bool anonymous) {
  using UT = SyncUserToken;
  if (anonymous) {
    m.addString(std::string());
    m.addString(std::string());
    m.addString(std::string());
  } else {
    m.addString(userToken.getString(UT::eWorkstation, true));
    m.addString(userToken.getString(UT::eUser, true));
    m.addString(userToken.getString(UT::eUID, true));
  }
}

// The time left, the steps' times, the rest of the service's own and the total.
void addTimeFields(Message& m, uint32_t ttlLeft, uint32_t totalMs, uint32_t handshakeMs, uint32_t verifyMs,
                   uint32_t agentMs) {
  m.addUINT(ttlLeft);
  m.addUINT(handshakeMs);
  m.addUINT(verifyMs);
  m.addUINT(agentMs);
  m.addUINT(totalMs - handshakeMs - verifyMs - agentMs);
  m.addUINT(totalMs);
}

// The process's memory: peak and current resident size, swap, its peak, data.
void addMemoryFields(Message& m) {
  const MemoryFigures mem = memoryFigures();
  m.addUINT(static_cast<uint32_t>(mem.peakRss));
  m.addUINT(static_cast<uint32_t>(mem.rss));
  m.addUINT(static_cast<uint32_t>(mem.swap));
  m.addUINT(static_cast<uint32_t>(mem.peakSwap));
  m.addUINT(static_cast<uint32_t>(mem.data));
}

// The value of the user token's last "OTPEnrollmentResult=" attribute, or "".
std::string enrollmentResult(const DynToken& userToken) {
  std::string enrollment;
  const std::string prefix = "OTPEnrollmentResult=";
  for (const auto& item : userToken.getStringArray(SyncUserToken::eSyncAttributes, false))
    if (item.compare(0, prefix.size(), prefix) == 0) enrollment = item.substr(prefix.size());
  return enrollment;
}

// The number of the agents' answers, then one entry of each: domain, agent,
// status and action (the halves of the sync status), no time or exception.
void addDomainEntries(Message& m, const std::vector<DynToken>& domainResponses) {
  using DT = DomainResponseToken;
  m.addUINT(static_cast<uint32_t>(domainResponses.size()));
  for (const DynToken& d : domainResponses) {
    m.addString(d.getString(DT::eDomainName, false));
    m.addString(d.getString(DT::eDomainServer, false));
    const uint32_t st = d.getUInt(DT::eSyncStatus);
    m.addUINT(st >> 16);
    m.addUINT(st & 0xFFFF);
    m.addUINT(0);
    m.addUINT(0);
    m.addString(std::string("0"));
    m.addString(std::string());
  }
}

}  // namespace

void AGWAnalytics::AGWAnalyticsMessage::addUINT(uint32_t value) {
  // A record has some thirty numbers: a formatting library call for each costs more than the rest of the line.
  appendDecimal(buffer_, value);
  buffer_ += ';';
}

void AGWAnalytics::AGWAnalyticsMessage::addString(const std::optional<std::string>& text) {
  if (text) {
    for (char c : *text) buffer_ += c == ';' ? ',' : (c == '\r' || c == '\n') ? ' ' : c;
  }
  buffer_ += ';';
}

std::string AGWAnalytics::AGWAnalyticsMessage::getMsg() {
  addString(std::string());
  buffer_ += "\r\n";
  return buffer_;
}

std::string AGWAnalytics::headerLine() {
  std::string h;
  for (const char* c : kColumns) {
    if (!h.empty()) h += ';';
    h += c;
  }
  return h;
}

std::string AGWAnalytics::buildRecord(const std::string& syncMessageId, uint32_t connectionNr,
                                      uint32_t workerThreadNr, uint32_t activeThreads, const DynToken& message,
                                      const DynToken& userToken, const DynToken& reply,
                                      const std::vector<DynToken>& domainResponses, uint32_t ttlLeft,
                                      uint32_t totalMs, uint32_t handshakeMs, uint32_t verifyMs, uint32_t agentMs,
                                      const std::tm& utc, int millisecond) const {
  using MT = SyncMessageToken;
  using PT = ProxyResponseToken;
  AGWAnalyticsMessage m;
  m.addUINT(1);
  m.addString(syncMessageId);
  m.addString(recordTime(utc, millisecond));
  m.addUINT(connectionNr);
  m.addUINT(workerThreadNr);
  m.addUINT(activeThreads);
  m.addUINT(message.getUInt(MT::eClientType));
  m.addString(message.getString(MT::eVersion, false));
  addUserFields(m, userToken, anonymous_);
  // Sync type, no smart card (its flag, certificate DN, serial, hash), used profile.
  m.addUINT(0);
  m.addUINT(0);
  m.addString(std::string());
  m.addString(std::string());
  m.addString(std::string());
  m.addUINT(0);
  m.addUINT(reply.getUInt(PT::eStatus));
  m.addUINT(reply.getUInt(PT::eAuthStatus));
  addTimeFields(m, ttlLeft, totalMs, handshakeMs, verifyMs, agentMs);
  // No exception (code, source, text); the page-fault count.
  m.addUINT(0);
  m.addString(std::string("0"));
  m.addString(std::string());
  m.addUINT(0);
  addMemoryFields(m);
  m.addString(enrollmentResult(userToken));
  addDomainEntries(m, domainResponses);
  return m.getMsg();
}

void AGWAnalytics::writeMsgType2(const std::string& syncMessageId, uint32_t connectionNr, uint32_t workerThreadNr,
                                 uint32_t activeThreads, const DynToken& message, const DynToken& userToken,
                                 const DynToken& reply, const std::vector<DynToken>& domainResponses,
                                 const TTLTimer& timer, uint32_t handshakeMs, uint32_t verifyMs, uint32_t agentMs) {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  const std::string record = buildRecord(
      syncMessageId, connectionNr, workerThreadNr, activeThreads, message, userToken, reply, domainResponses,
      static_cast<uint32_t>(timer.getTimeRemaining()), static_cast<uint32_t>(timer.getTimeSinceStart()), handshakeMs,
      verifyMs, agentMs, utc, ms);

  try {
    appendRecord(record);
  } catch (...) {
    // The request does not suffer from a report file that cannot be written.
  }
}

void AGWAnalytics::appendRecord(const std::string& record) {
  // One write per record on a descriptor opened for appending: records of
  // concurrent requests never mix, so no lock is held while writing.
  auto writeAll = [](int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A new file appears only with its header line in place: written aside
    // and linked under the name, which fails when another request did it first.
    std::lock_guard<std::mutex> guard(lock_);
    const std::string aside = fmt::format("{}.{}.new", fileName_, ::getpid());
    const int tmp = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (tmp < 0) return;
    const bool written = writeAll(tmp, headerLine() + "\r\n");
    ::close(tmp);
    // A file system without hard links gets the file renamed into place.
    if (written && ::link(aside.c_str(), fileName_.c_str()) != 0 && errno != EEXIST)
      ::rename(aside.c_str(), fileName_.c_str());
    ::unlink(aside.c_str());
    fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return;
  writeAll(fd, record);
  ::close(fd);
}

}  // namespace asx
