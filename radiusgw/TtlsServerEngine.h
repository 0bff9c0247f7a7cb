#pragma once
// The TLS 1.2 server of one EAP-TTLS tunnel, over two memory buffers instead
// of a socket: the relay feeds it the client's octets and takes what it
// wrote. It never waits, so no thread stays with a conversation between its
// requests; the engine lives in the conversation's state entry and is freed
// with it. Not thread-safe: one request of a conversation is handled at a time.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace asx::NaxRadius {

class TtlsServerEngine {
 public:
  enum class Progress { NeedsMore, Completed, Failed };
  struct Step {
    Progress progress = Progress::NeedsMore;
    std::vector<uint8_t> output;  // what the engine wrote for the client (an alert on failure)
    std::string error;            // the reason when Failed
  };

  // The server context of the PKCS#12 file: its certificate, key and chain,
  // TLS 1.2 only, no client certificate asked for, no session resumption.
  // Kept while the file (name, size, modification time) and the password
  // stay the same. Throws Error when the file cannot be read or opened with
  // the password.
  static std::shared_ptr<SSL_CTX> contextFor(const std::string& p12File, const std::string& password);

  explicit TtlsServerEngine(std::shared_ptr<SSL_CTX> context);
  ~TtlsServerEngine();
  TtlsServerEngine(const TtlsServerEngine&) = delete;
  TtlsServerEngine& operator=(const TtlsServerEngine&) = delete;

  // Hands the client's octets to the engine and runs the handshake as far as
  // they allow. After Completed or Failed every further call fails.
  Step feed(std::span<const uint8_t> clientOctets);

  // Engines alive in the process.
  static int64_t live() { return live_.load(); }

 private:
  std::vector<uint8_t> drainOutput();

  std::shared_ptr<SSL_CTX> context_;
  SSL* ssl_ = nullptr;
  BIO* inbound_ = nullptr;   // owned by ssl_
  BIO* outbound_ = nullptr;  // owned by ssl_
  bool ended_ = false;
  static std::atomic<int64_t> live_;
};

}  // namespace asx::NaxRadius
