#include "ldapgw/TcpConnectionTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace asx {

std::string TcpConnectionTable::stateName(int state) {
  // The kernel's TCP states in the names of the table's usual listing.
  switch (state) {
    case 1: return "Established";
    case 2: return "SynSent";
    case 3: return "SynReceived";
    case 4: return "FinWait1";
    case 5: return "FinWait2";
    case 6: return "TimeWait";
    case 7: return "Closed";
    case 8: return "CloseWait";
    case 9: return "LastAck";
    case 10: return "Listen";
    case 11: return "Closing";
    default: return "Unknown";
  }
}

std::optional<int> TcpConnectionTable::stateIn(const std::string& table, uint32_t localAddr, uint16_t localPort,
                                               uint32_t remoteAddr, uint16_t remotePort) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0;
    // "  0: 0100007F:0185 0100007F:D2A4 01 ..."; addresses in the kernel's byte order.
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X", &la, &lp, &ra, &rp, &st) != 5) continue;
    if (la == localAddr && lp == localPort && ra == remoteAddr && rp == remotePort) return static_cast<int>(st);
  }
  return std::nullopt;
}

std::optional<int> TcpConnectionTable::stateOf(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) return {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) return {};
  std::ifstream f("/proc/net/tcp");
  std::stringstream text;
  text << f.rdbuf();
  return stateIn(text.str(), local.sin_addr.s_addr, ntohs(local.sin_port), remote.sin_addr.s_addr,
                 ntohs(remote.sin_port));
}

}  // namespace asx
