#pragma once
// The socket side of a directory connection, below libldap: the connect to
// the first address that accepts by a deadline, and the socket layer that
// bounds every read and write by the connection's deadline (and reads ahead).
// With the time helpers and the library's error texts that LDAPConnection's
// files share. Not for use outside common/ldap/.
#include <lber.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/tls/NameResolver.h"
#include "common/tls/TcpSocket.h"

namespace asx::ldapio {

using Clock = std::chrono::steady_clock;

timeval toTimeval(int ms);
// Whole milliseconds until t, rounded up; 0 once it has passed.
int msUntil(Clock::time_point t);
// libldap's text of result code rc.
std::string errorText(int rc);
// Throws the LDAPError of a server that cannot be reached, with diagnostic.
[[noreturn]] void serverDown(const std::string& diagnostic);
// Waits until fd is ready for events; false when the deadline came first.
bool waitReady(int fd, short events, Clock::time_point deadline);
// Puts the deadline layer on sb; every wait on the socket ends at *deadline
// (read at each wait, so the caller moves it per operation). 0, or -1.
int addDeadlineLayer(Sockbuf* sb, Clock::time_point* deadline);
// Connects to the first address that accepts by the deadline; the socket is
// blocking afterwards (the deadline layer bounds every wait on it). Throws
// the server-down LDAPError when none does.
UniqueFd connectFirst(const std::vector<ResolvedAddress>& addresses, uint32_t port, Clock::time_point deadline);

}  // namespace asx::ldapio
