#include "common/log/Log.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "common/util/Error.h"
#include "common/util/ThreadId.h"

namespace asx {

LogHeaderContext LogHeaderContext::now() {
  LogHeaderContext c;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &c.localTime);
  c.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  c.processId = static_cast<uint32_t>(::getpid());
  c.threadId = currentThreadId();
  return c;
}

std::string Log::buildLogHeader(int32_t lvl, int32_t code, std::string_view file, std::string_view member,
                                int32_t line) const {
  return buildLogHeader(lvl, code, file, member, line, LogHeaderContext::now());
}

std::string Log::buildLogHeader(int32_t lvl, int32_t code, std::string_view file, std::string_view member,
                                int32_t line, const LogHeaderContext& ctx) const {
  const int32_t shown = lvl == 7 ? 5 : lvl;
  const uint32_t flags = static_cast<uint32_t>(headerFlags);
  std::string h;
  h.reserve(96);
  if (flags & 0x1) {
    h += fmt::format("{:04}.{:02}.{:02} ", ctx.localTime.tm_year + 1900, ctx.localTime.tm_mon + 1,
                     ctx.localTime.tm_mday);
  }
  if (flags & 0x2) {
    h += fmt::format("{:02}:{:02}:{:02}.{:03} ", ctx.localTime.tm_hour, ctx.localTime.tm_min,
                     ctx.localTime.tm_sec, ctx.millisecond);
  }
  if (flags & 0x4) h += fmt::format("{:04X}", ctx.processId);
  if (flags & 0x8) h += fmt::format(":{:04X}", ctx.threadId);
  const bool bracket = (flags & 0xF0) != 0;
  if (bracket) h += " <";
  if (flags & 0x80) h += fmt::format("{:X}", static_cast<uint32_t>(shown));
  if (!file.empty() || !member.empty()) {
    h += ":";
    h += GetFileNameWithoutExtensionCrossPlatform(file);
    h += ".";
    h += member;
    h += fmt::format(":{}", line);
  } else {
    h += ".N/A.N/A:N/A";
  }
  h += fmt::format(":C{:X}", static_cast<uint32_t>(code));
  if (bracket) h += ">";
  const int32_t width = headerWidth + headerWidthAdjust;
  if (width > 0 && h.size() < static_cast<size_t>(width)) h.append(static_cast<size_t>(width) - h.size(), ' ');
  h.erase(std::remove(h.begin(), h.end(), '\n'), h.end());
  return h;
}

std::string Log::hexDump(const uint8_t* data, size_t start, size_t count) {
  std::string hex;
  std::string chars;
  hex.reserve(count * 3);
  chars.reserve(count);
  for (size_t i = start; i < start + count; ++i) {
    const uint8_t b = data[i];
    hex += fmt::format("{:02X} ", b);
    // Bytes from 0x80 decode as '?'; control characters become '.'.
    char c = b >= 0x80 ? '?' : static_cast<char>(b);
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
    chars += c;
  }
  return hex + "|" + chars + "|";
}

std::string Log::GetFileNameWithoutExtensionCrossPlatform(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

namespace {
bool targetAdmits(const Log& t, int32_t lvl) {
  const uint32_t ulevel = static_cast<uint32_t>(lvl);
  if (t.level < static_cast<int32_t>(ulevel & 0xF)) return false;
  const uint32_t categories = ulevel & 0xFFFFFFF0u;
  return categories == 0 || (categories & static_cast<uint32_t>(t.mask)) != 0;
}
}  // namespace

bool LogDispatcher::admits(int32_t lvl) const {
  for (const auto& t : targets_)
    if (targetAdmits(*t, lvl)) return true;
  return false;
}

void LogDispatcher::send(int32_t lvl, const std::string& message, int32_t code, std::string_view file,
                         std::string_view member, int32_t line) const {
  for (const auto& t : targets_)
    if (targetAdmits(*t, lvl)) t->send(lvl, message, code, file, member, line);
}

void LogDispatcher::send(const std::exception& e, const std::string& message, std::string_view file,
                         std::string_view member, int32_t line) const {
  send(1, message + ": " + describeException(e), 0, file, member, line);
}

void LogDispatcher::hexDumpMultiLine(int bytesPerRow, std::span<const uint8_t> data, size_t offset,
                                     size_t length) const {
  if (bytesPerRow <= 0 || length == 0) return;
  const size_t row = static_cast<size_t>(bytesPerRow);
  const int digits = static_cast<int>(fmt::format("{:X}", length).size());
  for (size_t p = 0; p < length; p += row) {
    const size_t n = std::min(row, length - p);
    if (offset > data.size() || offset + p + n > data.size()) return;  // range beyond the buffer: stop quietly
    send(7, fmt::format("{:0{}X}: ", p, digits) + Log::hexDump(data.data(), offset + p, n), 0, __FILE__,
         __func__, __LINE__);
  }
}

}  // namespace asx
