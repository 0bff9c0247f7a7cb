#include "common/ldap/LDAPDeadlineIO.h"

#include <fcntl.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/ldap/LDAPConnection.h"

namespace asx::ldapio {

timeval toTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

int msUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return INT_MAX;
  const auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string errorText(int rc) {
  const char* t = ldap_err2string(rc);
  return t ? t : "LDAP error " + std::to_string(rc);
}

[[noreturn]] void serverDown(const std::string& diagnostic) {
  throw LDAPError(LDAPError::fromLibrary(LDAP_SERVER_DOWN), errorText(LDAP_SERVER_DOWN), diagnostic);
}

// An error or hang-up counts as ready: the next call on the socket reports it.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = msUntil(deadline);
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

// The socket layer right above libldap's TCP provider: it reads and writes
// the socket itself, and where the socket has nothing to give or take it
// waits, but only until the deadline that it was given, and then fails with
// ETIMEDOUT. It waits also when libldap made the socket non-blocking:
// libldap 2.5 does so for the TLS handshake and then retries the handshake
// in a loop without waiting itself.
//
// It also reads ahead: libldap asks for each message's header and then for
// its body, and an answer is often several messages (entries, then the
// result) that came in one segment. One receive of what the socket holds
// serves them all, and the layer tells libldap that data is waiting, so that
// libldap neither polls nor receives again for bytes that already came. The
// buffer is fixed: a server that sends more only waits in the kernel.
constexpr int kDeadlineLayer = LBER_SBIOD_LEVEL_PROVIDER + 1;

struct DeadlineLayer {
  static constexpr size_t kReadAhead = 16384;
  const Clock::time_point* deadline = nullptr;
  size_t begin = 0, end = 0;  // the bytes received and not yet handed up
  char data[kReadAhead];
};

DeadlineLayer& layerOf(Sockbuf_IO_Desc* d) { return *static_cast<DeadlineLayer*>(d->sbiod_pvt); }

int deadlineSetup(Sockbuf_IO_Desc* d, void* arg) {
  auto* layer = new (std::nothrow) DeadlineLayer;
  if (layer == nullptr) return -1;
  layer->deadline = static_cast<const Clock::time_point*>(arg);
  d->sbiod_pvt = layer;
  return 0;
}

int deadlineRemove(Sockbuf_IO_Desc* d) {
  delete static_cast<DeadlineLayer*>(d->sbiod_pvt);
  d->sbiod_pvt = nullptr;
  return 0;
}

int deadlineCtrl(Sockbuf_IO_Desc* d, int opt, void* arg) {
  if (opt == LBER_SB_OPT_DATA_READY && layerOf(d).begin < layerOf(d).end) return 1;
  return LBER_SBIOD_CTRL_NEXT(d, opt, arg);
}

template <typename Io>
ber_slen_t untilDeadline(Sockbuf_IO_Desc* d, short events, Io io) {
  const Clock::time_point deadline = *layerOf(d).deadline;
  ber_socket_t fd = -1;
  ber_sockbuf_ctrl(d->sbiod_sb, LBER_SB_OPT_GET_FD, &fd);
  for (;;) {
    const ssize_t n = io(fd);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitReady(fd, events, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// What was read ahead comes first and alone: a short read, after which
// libldap asks again, as it does after any short read of the socket.
ber_slen_t deadlineRead(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) {
  DeadlineLayer& layer = layerOf(d);
  if (layer.begin == layer.end) {
    if (len >= sizeof layer.data)
      return untilDeadline(d, POLLIN, [&](int fd) { return ::recv(fd, buf, len, MSG_DONTWAIT); });
    const ber_slen_t n = untilDeadline(
        d, POLLIN, [&](int fd) { return ::recv(fd, layer.data, sizeof layer.data, MSG_DONTWAIT); });
    if (n <= 0) return n;
    layer.begin = 0;
    layer.end = static_cast<size_t>(n);
  }
  const size_t n = std::min<size_t>(len, layer.end - layer.begin);
  std::memcpy(buf, layer.data + layer.begin, n);
  layer.begin += n;
  if (layer.begin == layer.end) layer.begin = layer.end = 0;
  return static_cast<ber_slen_t>(n);
}

ber_slen_t deadlineWrite(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) {
  return untilDeadline(d, POLLOUT, [&](int fd) { return ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

Sockbuf_IO deadlineIO = {deadlineSetup, deadlineRemove, deadlineCtrl, deadlineRead, deadlineWrite, nullptr};

int addDeadlineLayer(Sockbuf* sb, Clock::time_point* deadline) {
  return ber_sockbuf_add_io(sb, &deadlineIO, kDeadlineLayer, deadline) < 0 ? -1 : 0;
}

UniqueFd connectFirst(const std::vector<ResolvedAddress>& addresses, uint32_t port, Clock::time_point deadline) {
  std::string why = "no address";
  for (const ResolvedAddress& a : addresses) {
    const std::string where = a.text() + ":" + std::to_string(port);
    UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int err = ::connect(fd.get(), a.data(), a.length) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (!waitReady(fd.get(), POLLOUT, deadline)) {
        why = "connect to " + where + " did not end in time";
        break;  // no time left for another address
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      why = "connect to " + where + ": " + std::strerror(err);
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  serverDown(why);
}

}  // namespace asx::ldapio
