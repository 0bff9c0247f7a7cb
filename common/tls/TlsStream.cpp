#include "common/tls/TlsStream.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "common/util/Error.h"

namespace asx {

namespace {

int versionCode(uint32_t bit) {
  switch (bit) {
    case TlsVersions::kTls10: return TLS1_VERSION;
    case TlsVersions::kTls11: return TLS1_1_VERSION;
    case TlsVersions::kTls12: return TLS1_2_VERSION;
    case TlsVersions::kTls13: return TLS1_3_VERSION;
    default: return 0;
  }
}

void applyVersions(SSL_CTX* ctx, uint32_t versions) {
  int lo = 0, hi = 0;
  for (uint32_t bit : {TlsVersions::kTls10, TlsVersions::kTls11, TlsVersions::kTls12, TlsVersions::kTls13}) {
    if (versions & bit) {
      if (!lo) lo = versionCode(bit);
      hi = versionCode(bit);
    }
  }
  if (lo) {
    SSL_CTX_set_min_proto_version(ctx, lo);
    SSL_CTX_set_max_proto_version(ctx, hi);
  }
}

std::string sslFailure(SSL* ssl, int rc, const char* what) {
  const int err = SSL_get_error(ssl, rc);
  std::string queue = openSslErrors();
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return std::string(what) + " timed out";
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string(what) + " timed out";
    if (queue.empty() && errno != 0) queue = std::strerror(errno);
    if (queue.empty()) queue = "connection closed by peer";
  }
  return std::string(what) + " failed: " + (queue.empty() ? "SSL error " + std::to_string(err) : queue);
}

void appendDer(std::string& out, X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n > 0) out.append(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
}

// The certificates a client may send besides its own for its session to be
// kept: a longer chain is not walked for its validity (no resumption).
constexpr int kMaxKeptChain = 8;

// Where a certificate's validity starts and ends, in seconds since the epoch.
bool validity(const X509* cert, std::time_t& from, std::time_t& until) {
  std::tm start{}, end{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &start) != 1 || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1)
    return false;
  from = ::timegm(&start);
  until = ::timegm(&end);
  return true;
}

int socketTimeoutMs(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return 0;
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return static_cast<int>(std::clamp<long long>(ms, 0, 1LL << 30));
}

bool isIpAddress(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The subject alternative names (or, without DNS names, the common name) must name the peer.
bool namesPeer(X509* cert, const std::string& name) {
  if (isIpAddress(name)) return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

}  // namespace

int verifyPeer(X509_STORE_CTX* storeCtx, void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* stream = ssl ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
  std::string why;
  X509* peer = X509_STORE_CTX_get0_cert(storeCtx);
  bool ok = false;
  if (ctx->settings().systemTrust) {
    ok = X509_verify_cert(storeCtx) == 1;
    if (!ok)
      why = std::string("Certificate chain is not valid: ") +
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(storeCtx));
  } else {
    ok = CertificateTrust::verify(peer, X509_STORE_CTX_get0_untrusted(storeCtx), ctx->anchors_.get(),
                                  ctx->settings().caList, ctx->settings().peerUsage, &why);
  }
  if (ok && !ctx->settings().peerName.empty() && !namesPeer(peer, ctx->settings().peerName)) {
    ok = false;
    why = "The certificate does not name " + ctx->settings().peerName;
  }
  if (ok && ctx->settings().afterChainCheck && !ctx->settings().afterChainCheck(ssl, peer)) {
    ok = false;
    why = "Certificate subject check failed";
  }
  if (!ok && ctx->settings().onRefused) ctx->settings().onRefused(why);
  if (!ok) {
    if (stream) stream->verifyError_ = why;
    X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_CERT_REJECTED);
  }
  return ok ? 1 : 0;
}

namespace {

// The session context names the certificates and rules a session was made
// under; OpenSSL resumes no session of another one.
void setSessionContext(SSL_CTX* ctx, const TlsSettings& s) {
  std::string what;
  appendDer(what, s.certificate);
  for (const auto& ca : s.caList) appendDer(what, ca.get());
  what += fmt::format("|{}|{}|{}", s.versions, static_cast<int>(s.peerUsage), s.requirePeerCertificate);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(what.data(), what.size(), md, &n, EVP_sha256(), nullptr) != 1 ||
      SSL_CTX_set_session_id_context(ctx, md, std::min<unsigned int>(n, SSL_MAX_SID_CTX_LENGTH)) != 1)
    throw Error("Session context not usable: " + openSslErrors());
}

std::string sessionId(const SSL_SESSION* session) {
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &len);
  return std::string(reinterpret_cast<const char*>(id), len);
}

}  // namespace

TlsContext* TlsContext::of(SSL* ssl) { return static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }

void TlsContext::enableServerResumption() {
  SSL_CTX* ctx = ctx_.get();
  setSessionContext(ctx, settings_);
  // Sessions stay in this context's own store, never in a ticket: a resumption
  // then parses no certificate, and a new context (new certificate files)
  // starts with an empty store. TLS 1.3 gets tickets that only name a session.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_timeout(ctx, static_cast<long>(kSessionLifetime.count()));
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  SSL_CTX_sess_set_get_cb(ctx, onGetSession);
}

bool TlsContext::chainValidity(SSL* ssl, SSL_SESSION* session, KeptSession& kept) const {
  X509* peer = SSL_SESSION_get0_peer(session);
  kept.validFrom = std::numeric_limits<std::time_t>::min();
  kept.validUntil = std::numeric_limits<std::time_t>::max();
  if (!peer) return true;
  const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);  // a server's lacks the peer's own
  if (chain && sk_X509_num(chain) > kMaxKeptChain) return false;
  std::vector<const X509*> certs{peer};
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) certs.push_back(sk_X509_value(chain, i));
  // The verified path ends at a CA of the list that issued one of these
  // (or at one of them): every such CA counts, which can only shorten the span.
  for (const auto& ca : settings_.caList)
    for (size_t i = 0, n = certs.size(); i < n; ++i)
      if (X509_check_issued(ca.get(), const_cast<X509*>(certs[i])) == X509_V_OK) {
        certs.push_back(ca.get());
        break;
      }
  for (const X509* c : certs) {
    std::time_t from = 0, until = 0;
    if (!validity(c, from, until)) return false;
    kept.validFrom = std::max(kept.validFrom, from);
    kept.validUntil = std::min(kept.validUntil, until);
  }
  return true;
}

bool TlsContext::stillTrusted(SSL* ssl, SSL_SESSION* session, const KeptSession& kept) const {
  X509* peer = SSL_SESSION_get0_peer(session);
  if (!peer) return !settings_.requirePeerCertificate;
  // The signatures were checked at the full handshake against this context's
  // CAs, which never change: what can change since is the time.
  const std::time_t now = std::time(nullptr);
  if (now < kept.validFrom || now > kept.validUntil) return false;
  bool ok = false;
  try {
    ok = !settings_.afterChainCheck || settings_.afterChainCheck(ssl, peer);
  } catch (const std::exception&) {
    ok = false;
  }
  ERR_clear_error();
  return ok;
}

int TlsContext::onNewSession(SSL* ssl, SSL_SESSION* session) {
  TlsContext* self = of(ssl);
  auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  if (!self || !stream || !SSL_SESSION_is_resumable(session)) return 0;
  if (!SSL_is_server(ssl)) {
    if (!stream->sessionKey_.empty()) self->keepSession(stream->sessionKey_, session);
    return 0;
  }
  const std::string id = sessionId(session);
  if (id.empty()) return 0;
  KeptSession k;
  if (!self->chainValidity(ssl, session, k)) return 0;
  k.session.reset(SSL_SESSION_dup(session));
  if (!k.session) return 0;
  // A TLS 1.3 session made by a resumption lives no longer than the first one.
  k.since = SSL_session_reused(ssl) && stream->resumedSince_ ? *stream->resumedSince_ : std::chrono::steady_clock::now();
  self->sessions_.put(id, std::move(k));
  return 0;  // the library keeps its session; the store took a copy
}

SSL_SESSION* TlsContext::onGetSession(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;  // the reference returned is the library's
  TlsContext* self = of(ssl);
  if (!self || len <= 0) return nullptr;
  const std::string key(reinterpret_cast<const char*>(id), static_cast<size_t>(len));
  std::optional<KeptSession> kept = self->sessions_.find(key);
  if (!kept) return nullptr;
  SslSessionPtr session = std::move(kept->session);
  if (!session) return nullptr;
  // The certificate is checked again, now (its chain's validity, the further
  // check); a refused session is dropped and the handshake becomes a full
  // one, whose check decides.
  if (!self->stillTrusted(ssl, session.get(), *kept)) {
    self->forgetSession(key);
    return nullptr;
  }
  if (auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl))) stream->resumedSince_ = kept->since;
  return session.release();
}

SslSessionPtr TlsContext::session(const std::string& key) const {
  std::optional<KeptSession> kept = sessions_.find(key);
  return kept ? std::move(kept->session) : nullptr;
}

void TlsContext::keepSession(const std::string& key, SSL_SESSION* session) {
  KeptSession k;
  k.session.reset(SSL_SESSION_dup(session));
  if (!k.session) return;
  // A session handed out on a resumption belongs to the same full handshake and lives no longer than it.
  const auto now = std::chrono::steady_clock::now();
  k.since = sessions_.since(key, now).value_or(now);
  sessions_.put(key, std::move(k));
}

void TlsContext::forgetSession(const std::string& key) { sessions_.erase(key); }

// OpenSSL fills a certificate's extension cache on first use, and a check on
// another thread may read it while it is being filled: fill it here, before
// the certificates are shared by the connections of the context.
static void cacheExtensions(const TlsSettings& settings) {
  if (settings.certificate) X509_check_purpose(settings.certificate, -1, 0);
  for (const auto& ca : settings.caList) X509_check_purpose(ca.get(), -1, 0);
}

// The peer checks of a context share one store of its CAs, made here.
static X509StorePtr anchorsOf(const TlsSettings& settings) {
  if (settings.caList.empty()) return nullptr;
  X509StorePtr store = CertificateTrust::anchorStore(settings.caList);
  if (!store) throw Error("Trust store not usable: " + openSslErrors());
  return store;
}

// A peer that goes away mid-write must cost an error, never the process.
static void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::shared_ptr<TlsContext> TlsContext::server(TlsSettings settings) {
  ignoreSigpipe();
  auto c = std::shared_ptr<TlsContext>(new TlsContext());
  c->settings_ = std::move(settings);
  cacheExtensions(c->settings_);
  c->anchors_ = anchorsOf(c->settings_);
  c->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!c->ctx_) throw Error("SSL_CTX_new failed: " + openSslErrors());
  SSL_CTX* ctx = c->ctx_.get();
  if (!c->settings_.certificate || !c->settings_.privateKey) throw Error("Server certificate missing");
  if (SSL_CTX_use_certificate(ctx, c->settings_.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, c->settings_.privateKey) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw Error("Server certificate or key not usable: " + openSslErrors());
  applyVersions(ctx, c->settings_.versions);
  // The context's own store stays empty (peers are checked against
  // anchors_), so the chain OpenSSL would build for our certificate on every
  // handshake is the leaf alone: skip building it.
  // A connection waiting for its peer or for the directory holds no record
  // buffers (about 34 KB each): the memory of many clients at once is what
  // they send, not what they might.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  int mode = SSL_VERIFY_PEER;
  if (c->settings_.requirePeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, c.get());
  // Tell clients which issuers we accept, so they can pick their certificate.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& ca : c->settings_.caList) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_app_data(ctx, c.get());
  if (c->settings_.resumeSessions) {
    c->enableServerResumption();
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  return c;
}

std::shared_ptr<TlsContext> TlsContext::client(TlsSettings settings) {
  ignoreSigpipe();
  auto c = std::shared_ptr<TlsContext>(new TlsContext());
  c->settings_ = std::move(settings);
  cacheExtensions(c->settings_);
  if (!c->settings_.systemTrust) c->anchors_ = anchorsOf(c->settings_);
  c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!c->ctx_) throw Error("SSL_CTX_new failed: " + openSslErrors());
  SSL_CTX* ctx = c->ctx_.get();
  if (c->settings_.certificate && c->settings_.privateKey) {
    if (SSL_CTX_use_certificate(ctx, c->settings_.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, c->settings_.privateKey) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      throw Error("Client certificate or key not usable: " + openSslErrors());
  }
  applyVersions(ctx, c->settings_.versions);
  // Without the system's store the context's own stays empty: the chain
  // OpenSSL would build for our certificate is the leaf alone.
  if (!c->settings_.systemTrust) SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  if (c->settings_.systemTrust && SSL_CTX_set_default_verify_paths(ctx) != 1)
    throw Error("The system's trust store cannot be read: " + openSslErrors());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, c.get());
  if (c->settings_.resumeSessions) {
    // Sessions arrive through the callback (TLS 1.3 sends them after the
    // handshake); the library's own store stays empty.
    SSL_CTX_set_app_data(ctx, c.get());
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  }
  return c;
}

TlsStream::TlsStream(int fd, std::shared_ptr<TlsContext> ctx, bool ownsFd, Clock::time_point deadline)
    : fd_(fd), ownsFd_(ownsFd), ctx_(std::move(ctx)), deadline_(deadline) {
  receiveTimeoutMs_ = socketTimeoutMs(fd, SO_RCVTIMEO);
  sendTimeoutMs_ = socketTimeoutMs(fd, SO_SNDTIMEO);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

TlsStream::~TlsStream() { close(); }

bool TlsStream::waitFor(int sslError) {
  const bool reading = sslError == SSL_ERROR_WANT_READ;
  const int idleMs = reading ? receiveTimeoutMs_ : sendTimeoutMs_;
  for (;;) {
    int timeoutMs = idleMs > 0 ? idleMs : -1;
    if (deadline_ != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      const int leftMs = static_cast<int>(std::min<long long>(left, 1LL << 30));
      timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
    }
    pollfd p{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;  // ready, or a hang-up or error that the next TLS call reports
    if (n == 0) {
      if (deadline_ == kNoDeadline || Clock::now() >= deadline_ || idleMs > 0) return false;
      continue;  // woke a moment before the deadline
    }
    if (errno != EINTR) return false;
  }
}

void TlsStream::handshake(bool server) {
  ERR_clear_error();
  ssl_.reset(SSL_new(ctx_->get()));
  if (!ssl_) throw Error("SSL_new failed: " + openSslErrors());
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_fd(ssl_.get(), fd_);
  const std::string& name = ctx_->settings().peerName;
  if (!server && !name.empty() && !isIpAddress(name) && SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1)
    throw Error("Cannot set the server name: " + openSslErrors());
  bool offered = false;
  if (!server && !sessionKey_.empty() && ctx_->settings().resumeSessions) {
    if (SslSessionPtr kept = ctx_->session(sessionKey_)) offered = SSL_set_session(ssl_.get(), kept.get()) == 1;
  }
  for (;;) {
    errno = 0;
    const int rc = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
    if (rc == 1) return;
    const int err = SSL_get_error(ssl_.get(), rc);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && waitFor(err)) continue;
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    std::string msg = sslFailure(ssl_.get(), rc, "TLS handshake");
    if (!verifyError_.empty()) msg = "The peer certificate was refused: " + verifyError_;
    if (offered) ctx_->forgetSession(sessionKey_);
    throw Error(msg);
  }
}

std::unique_ptr<TlsStream> TlsStream::open(int fd, std::shared_ptr<TlsContext> ctx, bool ownsFd, bool server,
                                           Clock::time_point deadline, const std::string& sessionKey) {
  std::unique_ptr<TlsStream> s(new TlsStream(fd, std::move(ctx), ownsFd, deadline));
  s->sessionKey_ = sessionKey;
  s->handshake(server);
  return s;
}

std::unique_ptr<TlsStream> TlsStream::accept(int fd, std::shared_ptr<TlsContext> ctx, Clock::time_point deadline) {
  return open(fd, std::move(ctx), true, true, deadline);
}

std::unique_ptr<TlsStream> TlsStream::acceptBorrowed(int fd, std::shared_ptr<TlsContext> ctx,
                                                     Clock::time_point deadline) {
  return open(fd, std::move(ctx), false, true, deadline);
}

std::unique_ptr<TlsStream> TlsStream::connect(int fd, std::shared_ptr<TlsContext> ctx, Clock::time_point deadline,
                                              const std::string& sessionKey) {
  return open(fd, std::move(ctx), true, false, deadline, sessionKey);
}

size_t TlsStream::readSome(std::span<uint8_t> buf) {
  if (!ssl_ || fd_ < 0) throw Error("TLS stream is closed");
  uint8_t* data = buf.data();
  const size_t size = buf.size();
  if (size == 0) return 0;
  for (;;) {
    errno = 0;
    const int n = SSL_read(ssl_.get(), data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;  // closed without close_notify
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && waitFor(err)) continue;
    throw Error(sslFailure(ssl_.get(), n, "TLS read"));
  }
}

std::optional<size_t> TlsStream::readAvailable(std::span<uint8_t> buf) {
  if (!ssl_ || fd_ < 0) throw Error("TLS stream is closed");
  if (buf.empty()) return 0;
  for (;;) {
    errno = 0;
    const int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (err == SSL_ERROR_WANT_READ) return std::nullopt;
    // A read that must first write (a key update) waits for the socket like a write does.
    if (err == SSL_ERROR_WANT_WRITE && waitFor(err)) continue;
    throw Error(sslFailure(ssl_.get(), n, "TLS read"));
  }
}

bool TlsStream::pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

void TlsStream::write(std::span<const uint8_t> buf) {
  if (!ssl_ || fd_ < 0) throw Error("TLS stream is closed");
  const uint8_t* data = buf.data();
  const size_t size = buf.size();
  size_t done = 0;
  while (done < size) {
    errno = 0;
    // A retry after "want write" passes the same bytes, as OpenSSL requires.
    const int n = SSL_write(ssl_.get(), data + done, static_cast<int>(std::min<size_t>(size - done, 1 << 30)));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && waitFor(err)) continue;
    throw Error(sslFailure(ssl_.get(), n, "TLS write"));
  }
}

void TlsStream::close() {
  // Non-blocking: close_notify goes out when the socket takes it, and nothing waits for the peer's.
  if (ssl_ && fd_ >= 0 && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
  ERR_clear_error();
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
}

X509Ptr TlsStream::peerCertificate() const {
  return ssl_ ? X509Ptr(SSL_get1_peer_certificate(ssl_.get())) : X509Ptr();
}

std::string TlsStream::protocol() const { return ssl_ ? SSL_get_version(ssl_.get()) : ""; }

bool TlsStream::resumed() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }

}  // namespace asx
