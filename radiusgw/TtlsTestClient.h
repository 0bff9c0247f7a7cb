#pragma once
// The client end of an EAP-TTLS tunnel for the gateway's tests: an OpenSSL
// TLS 1.2 client over memory buffers that trusts one CA file.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace asx::radiustest {

class TtlsTestClient {
 public:
  explicit TtlsTestClient(const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1)
      throw std::runtime_error("client context");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);  // the server must bring it down to 1.2
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~TtlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TtlsTestClient(const TtlsTestClient&) = delete;
  TtlsTestClient& operator=(const TtlsTestClient&) = delete;

  // Feeds the server's octets (none for the first call) and returns what the
  // client wrote: the ClientHello, then the second flight.
  std::vector<uint8_t> step(std::span<const uint8_t> fromServer = {}) {
    if (!fromServer.empty()) BIO_write(in_, fromServer.data(), static_cast<int>(fromServer.size()));
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1 && SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
      failed_ = true;
      ERR_clear_error();
    }
    std::vector<uint8_t> out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  bool failed() const { return failed_; }
  // The server certificate's verification result (X509_V_OK when trusted).
  long verifyResult() const { return SSL_get_verify_result(ssl_); }
  int version() const { return SSL_version(ssl_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool failed_ = false;
};

}  // namespace asx::radiustest
