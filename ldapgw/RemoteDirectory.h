#pragma once
// The gateway's own connection to the remote directory of the pass-through
// modes: TCP to modeLDAPHost:modeLDAPPort and, with modeLDAPUseSSL, TLS on it.
// The server's certificate must chain to the system's trust store (or to
// modeLDAPCAFile when set) and name modeLDAPHost; the host name is also sent
// as SNI. No client certificate is offered; no revocation check is made.
#include <memory>

#include "common/tls/TlsStream.h"
#include "ldapgw/LDAPRelay.h"
#include "ldapgw/NaxLGWConfig.h"

namespace asx {

class RemoteDirectory {
 public:
  // Resolves and connects within ldapTimeout seconds, then runs the TLS
  // handshake (when configured) within ldapTimeout seconds more. Throws
  // ConnectTimeout when the connection is not made in time, asx::Error for
  // every other failure (refused, unknown host, handshake or certificate).
  static std::unique_ptr<RelayStream> connect(const NaxLGW::Config& config);
  // The TLS client settings of the remote leg (shared while the settings stay the same).
  static std::shared_ptr<TlsContext> clientContext(const NaxLGW::Config& config);
};

}  // namespace asx
