#pragma once
// The back end of mode 2: a logging relay. Every client connection gets its
// own connection to the remote directory, and every byte goes on unchanged in
// both directions at once; the directory alone answers. The messages that
// pass are decoded only for the log. After a StartTLS that the directory
// accepted the connection stops decoding and relays the TLS session
// opaquely, with nothing held or logged per read from then on (the client's
// TLS records keep its deadlines). The client is held to the gateway's rules
// (ClientGuard): until the directory accepted a bind with credentials, data
// that cannot be framed or a message past the size limit before a bind ends
// the connection; after it, such data is relayed opaquely too (a SASL
// security layer, say). A failed bind costs bindFailureDelay before the
// client's next bytes go on.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/ber/Asn1Node.h"
#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "ldapgw/ClientGuard.h"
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
  void checkDeadline(std::chrono::steady_clock::time_point now) override { guard_.checkDeadline(now); }
  std::optional<int64_t> silentMillis(std::chrono::steady_clock::time_point now) const override {
    return guard_.silentMillis(now);
  }

 private:
  using Side = LDAPRelay::Side;

  void onRead(Side from, std::span<const uint8_t> bytes) override;
  LDAPRelay::Verdict onMessage(Side from, std::span<const uint8_t> message) override;
  bool onFramingError(Side from, const std::exception& e) override;
  // Writes one message to the log.
  void dumpOp(const Asn1Node& root, size_t length);
  // Stops decoding; after a StartTLS the client's bytes are followed as TLS records.
  void goOpaque(const char* why, bool tls);

  UniqueFd fd_;
  const std::string peer_;
  const bool tls_;
  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  LDAPRelay* relay_ = nullptr;
  bool opaque_ = false;
  // Message ID of the client's StartTLS request awaiting the directory's answer.
  std::optional<uint32_t> startTlsId_;
  // The client's last BindRequest awaiting the directory's answer: its ID and whether it has credentials.
  std::optional<std::pair<int64_t, bool>> pendingBind_;
  // Last: it goes first, so that no cut-off reaches a half-destroyed connection.
  ClientGuard guard_;
};

}  // namespace asx
