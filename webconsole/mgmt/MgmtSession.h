#pragma once
// One signed-in administrator, and the text form of its times in the session
// cache file.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace asx::webconsole {

using TimePoint = std::chrono::system_clock::time_point;
// The console's clock; tests put in their own.
using Clock = std::function<TimePoint()>;

struct MgmtSession {
  explicit MgmtSession(TimePoint now) : created(now), lastUsed(now) {}

  std::optional<std::string> sessionID;  // a random GUID; a bearer credential, never logged
  std::optional<std::string> user;       // as the sign-in gave it
  TimePoint created;
  TimePoint lastUsed;

  // ISO 8601 in local time with its offset: "2026-12-27T09:03:11.1234567+01:00";
  // the fraction (at most seven digits) without trailing zeros, none when zero.
  static std::string formatTime(TimePoint t);
  // Reads that form, any offset, "Z", or none (local time); throws FormatError.
  static TimePoint parseTime(const std::string& text);
};

}  // namespace asx::webconsole
