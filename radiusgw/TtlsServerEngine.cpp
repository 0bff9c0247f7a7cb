/*
 * Runs the server side of a TLS handshake in memory: client octets go into one buffer, OpenSSL
 * advances as far as they allow, and what it wrote is drained from the other. Engines share a
 * context from a single process-wide slot, which is refilled when the certificate file or password
 * changes. Each engine holds its own reference, so a replaced context lives on until its last
 * engine is gone. Construction and destruction keep the count of live engines.
 */
#include "radiusgw/TtlsServerEngine.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "common/tls/OpenSslPtr.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/util/Error.h"

namespace asx::NaxRadius {

std::atomic<int64_t> TtlsServerEngine::live_{0};

namespace {

// The one context in use, and what it was made from. The password is kept
// only as its digest.
struct ContextSlot {
  std::mutex lock;
  std::string file;
  off_t size = -1;
  timespec modified{};
  std::vector<uint8_t> passwordDigest;
  std::shared_ptr<SSL_CTX> context;
};

ContextSlot& slot() {
  // A function-local static is initialized once, on first use, even when several threads arrive
  // together.
  static ContextSlot s;
  return s;
}

std::vector<uint8_t> digestOf(const std::string& text) {
  // Sized for the largest digest, then cut to the length written, 32 octets for SHA-256.
  std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 failed: " + openSslErrors());
  d.resize(n);
  return d;
}

std::shared_ptr<SSL_CTX> makeContext(const Pkcs12Bundle& bundle, const std::string& file) {
  if (!bundle.certificate() || !bundle.privateKey()) throw Error("No certificate with a private key in " + file);
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw Error("SSL_CTX_new failed: " + openSslErrors());
  SSL_CTX* c = ctx.get();
  // The last check makes sure that the key belongs to the certificate, so a mismatched pair fails
  // here and not in a client's handshake.
  if (SSL_CTX_use_certificate(c, bundle.certificate()) != 1 || SSL_CTX_use_PrivateKey(c, bundle.privateKey()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    throw Error("EAP-TTLS certificate or key not usable: " + openSslErrors());
  // The add1 call takes a reference of its own, so the context does not depend on the bundle,
  // which is gone once loading is done.
  for (const X509Ptr& ca : bundle.caCertificates())
    if (SSL_CTX_add1_chain_cert(c, ca.get()) != 1) throw Error("EAP-TTLS chain: " + openSslErrors());
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) != 1)
    throw Error("TLS 1.2 not available: " + openSslErrors());
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Every conversation is a full handshake: nothing of one is kept for the next.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace

std::shared_ptr<SSL_CTX> TtlsServerEngine::contextFor(const std::string& p12File, const std::string& password) {
  struct stat st {};
  if (::stat(p12File.c_str(), &st) != 0) throw Error("Cannot read the EAP-TTLS certificate file " + p12File);
  const std::vector<uint8_t> digest = digestOf(password);
  ContextSlot& s = slot();
  // Held during loading too, so callers that arrive meanwhile wait and then find the new context
  // instead of opening the file again.
  std::lock_guard<std::mutex> g(s.lock);
  if (s.context && s.file == p12File && s.size == st.st_size && s.modified.tv_sec == st.st_mtim.tv_sec &&
      s.modified.tv_nsec == st.st_mtim.tv_nsec && s.passwordDigest == digest)
    return s.context;
  // Made before the slot is touched: if loading throws, the slot still describes the context it
  // holds.
  std::shared_ptr<SSL_CTX> ctx = makeContext(Pkcs12Bundle::load(p12File, password), p12File);
  s.file = p12File;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.passwordDigest = digest;
  s.context = ctx;
  return ctx;
}

TtlsServerEngine::TtlsServerEngine(std::shared_ptr<SSL_CTX> context) : context_(std::move(context)) {
  if (!context_) throw Error("No EAP-TTLS server context");
  ssl_ = SSL_new(context_.get());
  inbound_ = BIO_new(BIO_s_mem());
  outbound_ = BIO_new(BIO_s_mem());
  // The buffers are not yet owned by ssl_, so each is freed on its own; the free functions accept
  // null. The destructor does not run after a throwing constructor, and the count has not been
  // raised yet.
  if (!ssl_ || !inbound_ || !outbound_) {
    BIO_free(inbound_);
    BIO_free(outbound_);
    SSL_free(ssl_);
    throw Error("Cannot make the EAP-TTLS engine: " + openSslErrors());
  }
  // An empty inbound buffer means "wait for the client", not end of stream.
  BIO_set_mem_eof_return(inbound_, -1);
  SSL_set_bio(ssl_, inbound_, outbound_);
  SSL_set_accept_state(ssl_);
  ++live_;
}

TtlsServerEngine::~TtlsServerEngine() {
  SSL_free(ssl_);  // frees both buffers
  --live_;
}

TtlsServerEngine::Step TtlsServerEngine::feed(std::span<const uint8_t> clientOctets) {
  Step step;
  if (ended_) {
    step.progress = Progress::Failed;
    step.error = "The EAP-TTLS handshake has ended";
    return step;
  }
  // SSL_get_error also looks at the thread's error queue, where a leftover from earlier work would
  // be taken for a failure of this handshake.
  ERR_clear_error();
  if (!clientOctets.empty() &&
      BIO_write(inbound_, clientOctets.data(), static_cast<int>(clientOctets.size())) != static_cast<int>(clientOctets.size())) {
    ended_ = true;
    step.progress = Progress::Failed;
    step.error = "Cannot buffer the client's octets: " + openSslErrors();
    return step;
  }
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    step.progress = Progress::Completed;
    ended_ = true;
  } else {
    // Asked before the queue is turned into text, because its answer depends on the queue.
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) {
      step.progress = Progress::NeedsMore;
    } else {
      step.progress = Progress::Failed;
      const std::string queue = openSslErrors();
      step.error = fmt::format("TLS handshake failed ({}){}{}", e, queue.empty() ? "" : ": ", queue);
      ended_ = true;
    }
  }
  // Drained after a failure as well, since the engine may have written an alert.
  step.output = drainOutput();
  return step;
}

std::vector<uint8_t> TtlsServerEngine::drainOutput() {
  const size_t n = BIO_ctrl_pending(outbound_);
  std::vector<uint8_t> out(n);
  // A short read yields no octets at all, so a caller is not handed part of a flight.
  if (n > 0 && BIO_read(outbound_, out.data(), static_cast<int>(n)) != static_cast<int>(n)) out.clear();
  return out;
}

}  // namespace asx::NaxRadius
