#pragma once
// The system's table of active IPv4 TCP connections (/proc/net/tcp).
#include <optional>
#include <string>

namespace asx {

class TcpConnectionTable {
 public:
  // State names of the table, by the kernel's numbering.
  static std::string stateName(int state);
  static constexpr int kEstablished = 1;
  // The state of the connection whose local and remote end points are those
  // of socket fd; none when it has no entry or the end points are unknown.
  static std::optional<int> stateOf(int fd);
  // The same lookup over a table text in the /proc/net/tcp format (tests).
  static std::optional<int> stateIn(const std::string& table, uint32_t localAddr, uint16_t localPort,
                                    uint32_t remoteAddr, uint16_t remotePort);
};

}  // namespace asx
