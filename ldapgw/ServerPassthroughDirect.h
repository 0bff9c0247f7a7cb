#pragma once
// The back end of mode 2: a logging relay. Every client connection gets its
// own connection to the remote directory, and every byte goes on unchanged in
// both directions at once; the directory alone answers. The messages that
// pass are decoded only for the log. After a StartTLS that the directory
// accepted, or at bytes that cannot be framed, the connection stops decoding
// and relays opaquely, with nothing held or logged per read from then on.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ber/Asn1Node.h"
#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "ldapgw/LDAPRelay.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/ServerBase.h"

namespace asx {

class ServerPassthroughDirect : public ServerBase, private LDAPRelay::Handler {
 public:
  // fd is the accepted client (owned from now on), peer its "address:port",
  // tls whether it came in on the LDAPS port.
  ServerPassthroughDirect(UniqueFd fd, std::string peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
                          std::shared_ptr<const LogDispatcher> log);

  void wThreadProc() override;
  void requestStop() override;

 private:
  using Side = LDAPRelay::Side;

  void onRead(Side from, std::span<const uint8_t> bytes) override;
  LDAPRelay::Verdict onMessage(Side from, std::span<const uint8_t> message) override;
  bool onFramingError(Side from, const std::exception& e) override;
  // Writes one message to the log.
  void dumpOp(const Asn1Node& root, size_t length);
  void goOpaque(const char* why);

  UniqueFd fd_;
  const std::string peer_;
  const bool tls_;
  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  LDAPRelay* relay_ = nullptr;
  bool opaque_ = false;
  // Message ID of the client's StartTLS request awaiting the directory's answer.
  std::optional<uint32_t> startTlsId_;
  std::mutex abortLock_;
  bool aborted_ = false;
};

}  // namespace asx
