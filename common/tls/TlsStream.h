#pragma once
// TLS over a connected TCP descriptor with OpenSSL, both ends, with the peer
// certificate checked by CertificateTrust (never by the system's store).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/token/ByteStream.h"
#include "common/tls/CertificateTrust.h"
#include "common/tls/OpenSslPtr.h"
#include "common/tls/SessionStore.h"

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
  // Client only: the peer's chain must reach a root of the system's trust
  // store (OpenSSL's default locations) instead of caList.
  bool systemTrust = false;
  // Client only: the name the server is asked by (SNI, unless an IP address)
  // and that its certificate must carry (DNS name or IP address); empty: no check.
  std::string peerName;
  // Session resumption (TLS 1.2 session IDs, TLS 1.3 tickets naming a
  // session). A server keeps its sessions in its own context, and resumes one
  // only while it is younger than TlsContext::kSessionLifetime and its peer
  // certificate still passes the checks above at every resumption (the
  // chain's signatures, checked at the full handshake against the context's
  // fixed CAs, are not checked again; its validity period and
  // afterChainCheck are); otherwise the handshake is a full one. A client keeps the
  // latest session of each session key given to TlsStream::connect and
  // offers it there again.
  bool resumeSessions = false;
};

// One configured context; usable by many connections on many threads at once.
// A new context starts without sessions: those of another context never resume.
class TlsContext {
 public:
  // The longest time from a full handshake to the last resumption of its session.
  static constexpr std::chrono::seconds kSessionLifetime{300};
  // Sessions a context keeps (a client one per session key, a server one per
  // full handshake that it accepted); the oldest goes first.
  static constexpr size_t kMaxSessions = 1024;

  static std::shared_ptr<TlsContext> server(TlsSettings settings);
  static std::shared_ptr<TlsContext> client(TlsSettings settings);
  SSL_CTX* get() const { return ctx_.get(); }
  const TlsSettings& settings() const { return settings_; }

  // Kept sessions are copies that only the store touches (under its lock):
  // no session object is shared by two connections.
  // Client: a copy of the kept session of key, none when there is none or
  // it is older than kSessionLifetime.
  SslSessionPtr session(const std::string& key) const;
  // Client: keeps a copy of session as the one of key.
  void keepSession(const std::string& key, SSL_SESSION* session);
  void forgetSession(const std::string& key);

 private:
  friend int verifyPeer(X509_STORE_CTX* storeCtx, void* arg);
  static TlsContext* of(SSL* ssl);
  void enableServerResumption();
  // Server, at a new session: the span in which its peer's chain is valid
  // (into kept); false when it cannot be told (the session is not kept).
  bool chainValidity(SSL* ssl, SSL_SESSION* session, KeptSession& kept) const;
  // Server, at a resumption: whether the kept session's peer passes the
  // checks of a full handshake now (its chain's validity at this time, the
  // further check).
  bool stillTrusted(SSL* ssl, SSL_SESSION* session, const KeptSession& kept) const;
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  static SSL_SESSION* onGetSession(SSL* ssl, const unsigned char* id, int len, int* copy);

  SslCtxPtr ctx_;
  TlsSettings settings_;
  // The CAs of settings_.caList for every check of a peer by this context.
  X509StorePtr anchors_;
  mutable SessionStore sessions_{kMaxSessions, kSessionLifetime};
};

class TlsStream : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // Handshake on fd, which the stream then owns (also on failure: it is closed).
  // Throws asx::Error naming the reason (the trust check's refusal included).
  // The stream makes fd non-blocking and waits itself: each wait lasts at most
  // the socket's own time-outs (SO_RCVTIMEO, SO_SNDTIMEO, as set before this
  // call; 0 none) and never past deadline, so a peer that sends a byte now and
  // then cannot stretch the handshake. A wait that runs out fails with a text
  // that ends in "timed out".
  static std::unique_ptr<TlsStream> accept(int fd, std::shared_ptr<TlsContext> ctx,
                                           Clock::time_point deadline = kNoDeadline);
  // With a context that resumes sessions and a sessionKey (say the server's
  // host and port), offers the session kept under that key and keeps the
  // new one; an empty key offers nothing, as does a handshake that fails
  // with an offered session for the next call.
  static std::unique_ptr<TlsStream> connect(int fd, std::shared_ptr<TlsContext> ctx,
                                            Clock::time_point deadline = kNoDeadline,
                                            const std::string& sessionKey = {});
  // As accept(), but fd stays the caller's: the stream never closes it.
  static std::unique_ptr<TlsStream> acceptBorrowed(int fd, std::shared_ptr<TlsContext> ctx,
                                                   Clock::time_point deadline = kNoDeadline);
  ~TlsStream() override;

  // Every later read and write ends by deadline (kNoDeadline: only the socket's time-outs).
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  size_t readSome(std::span<uint8_t> data) override;
  // Reads what the connection holds now without waiting: the byte count (0 at
  // the end of the stream), or none when no application data is there yet.
  std::optional<size_t> readAvailable(std::span<uint8_t> data);
  // True when decrypted bytes wait inside the stream (a poll on fd cannot see them).
  bool pending() const;
  void write(std::span<const uint8_t> data) override;
  // Sends close_notify and closes the descriptor (when owned); safe to call twice.
  void close();

  int fd() const { return fd_; }
  X509Ptr peerCertificate() const;
  std::string protocol() const;
  // True when the handshake resumed an earlier session.
  bool resumed() const;

 private:
  TlsStream(int fd, std::shared_ptr<TlsContext> ctx, bool ownsFd, Clock::time_point deadline);
  static std::unique_ptr<TlsStream> open(int fd, std::shared_ptr<TlsContext> ctx, bool ownsFd, bool server,
                                         Clock::time_point deadline, const std::string& sessionKey = {});
  void handshake(bool server);
  // Waits for what the last TLS call asked for (want read or want write);
  // false when the wait ran out.
  bool waitFor(int sslError);

  int fd_;
  bool ownsFd_;
  std::shared_ptr<TlsContext> ctx_;
  SslPtr ssl_;
  Clock::time_point deadline_;
  int receiveTimeoutMs_ = 0;  // the socket's own time-outs, taken over
  int sendTimeoutMs_ = 0;
  std::string verifyError_;  // set by the trust check when it refuses the peer
  std::string sessionKey_;   // client: where the session is kept
  std::optional<Clock::time_point> resumedSince_;  // server: the resumed session's full handshake
  friend int verifyPeer(X509_STORE_CTX*, void*);
  friend class TlsContext;
};

}  // namespace asx
