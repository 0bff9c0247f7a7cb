#pragma once
// Log target that sends one BSD syslog line per record over UDP to port 514.
// After any failure nothing is sent for backoffMs (one minute). A host name
// is looked up within a second and its address kept for a minute.
#include <netinet/in.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "common/log/Log.h"
#include "common/util/TTLTimer.h"

namespace asx {

class LogToSysLog : public Log {
 public:
  static constexpr int kPort = 514;

  LogToSysLog(std::string host, int32_t level, int32_t headerFlags, int32_t facility, std::string tag);

  void send(int32_t level, const std::string& message, int32_t code, std::string_view file,
            std::string_view member, int32_t line) override;

  void sendSyslogMessage(int32_t level, const std::string& message);

  // The line for one record at the given UTC time: "<PRI>Mon DD HH:MM:SS tag: message",
  // with every non-ASCII character replaced by '?'.
  std::string formatLine(int32_t level, const std::string& message, const std::tm& utc) const;

  static int syslogSeverity(int32_t level);

  bool inBackoff();

 private:
  void startBackoff();
  // The first IPv4 address of host_ (a name), from the last minute's lookup
  // or a new one; false when it does not resolve in time.
  bool addressOfName(sockaddr_in& out);

  std::string host_;
  std::string tag_;
  std::mutex timerLock_;  // the timer is restarted from many threads
  TTLTimer backoffTimer_{0};
  int32_t facility_;
  int32_t backoffMs_ = 60000;
  std::mutex nameLock_;  // one lookup at a time: the others use its answer
  sockaddr_in nameAddress_{};
  std::chrono::steady_clock::time_point nameKeptUntil_{};  // nameAddress_ valid before; under nameLock_
};

}  // namespace asx
