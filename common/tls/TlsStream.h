#pragma once
// TLS over a connected TCP descriptor with OpenSSL, both ends, with the peer
// certificate checked by CertificateTrust (never by the system's store).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/token/ByteStream.h"
#include "common/tls/CertificateTrust.h"
#include "common/tls/OpenSslPtr.h"

namespace asx {

// Allowed TLS versions as a bit set: 0x00C0 TLS 1.0, 0x0300 TLS 1.1,
// 0x0C00 TLS 1.2, 0x3000 TLS 1.3; 0 leaves the library's defaults.
namespace TlsVersions {
constexpr uint32_t kTls10 = 0x00C0, kTls11 = 0x0300, kTls12 = 0x0C00, kTls13 = 0x3000;
}

struct TlsSettings {
  X509* certificate = nullptr;  // our certificate (required for a server)
  EVP_PKEY* privateKey = nullptr;
  std::vector<X509Ptr> caList;  // what the peer's certificate must chain to
  uint32_t versions = 0;
  bool requirePeerCertificate = true;
  CertificateTrust::Usage peerUsage = CertificateTrust::Usage::Any;
  // Called with the reason when the trust check refuses a peer (for logs).
  std::function<void(const std::string& why)> onRefused;
  // A further check once the chain is trusted; false refuses the peer.
  std::function<bool(SSL* ssl, X509* peer)> afterChainCheck;
};

// One configured context; usable by many connections on many threads at once.
class TlsContext {
 public:
  static std::shared_ptr<TlsContext> server(TlsSettings settings);
  static std::shared_ptr<TlsContext> client(TlsSettings settings);
  SSL_CTX* get() const { return ctx_.get(); }
  const TlsSettings& settings() const { return settings_; }

 private:
  SslCtxPtr ctx_;
  TlsSettings settings_;
};

class TlsStream : public ByteStream {
 public:
  // Handshake on fd, which the stream then owns (also on failure: it is closed).
  // Throws asx::Error naming the reason (the trust check's refusal included).
  static std::unique_ptr<TlsStream> accept(int fd, std::shared_ptr<TlsContext> ctx);
  static std::unique_ptr<TlsStream> connect(int fd, std::shared_ptr<TlsContext> ctx);
  ~TlsStream() override;

  size_t readSome(std::span<uint8_t> data) override;
  void write(std::span<const uint8_t> data) override;
  // Sends close_notify and closes the descriptor; safe to call twice.
  void close();

  int fd() const { return fd_; }
  X509Ptr peerCertificate() const;
  std::string protocol() const;

 private:
  TlsStream(int fd, std::shared_ptr<TlsContext> ctx);
  void handshake(bool server);

  int fd_;
  std::shared_ptr<TlsContext> ctx_;
  SslPtr ssl_;
  std::string verifyError_;  // set by the trust check when it refuses the peer
  friend int verifyPeer(X509_STORE_CTX*, void*);
};

}  // namespace asx
