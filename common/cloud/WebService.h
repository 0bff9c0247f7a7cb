#pragma once
// Client of the cloud authenticator service: JSON over HTTPS POST to
// "https://" + address + path + "?code=" + access code (URL-encoded). Every
// call opens its own connection, limited to 30 seconds and to the caller's
// deadline (name lookup, connection, TLS handshake, request and answer
// alike), with the server certificate checked.
//
// One object per program, shared by all request threads: the connected flag
// and the last error text are the only state that changes after creation.
// The access codes are secrets: they never reach a log or an error text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cloud/HttpsPost.h"
#include "common/log/Log.h"
#include "common/json/NaxAuthenticatorServiceJsonSerializerContext.h"
#include "common/cloud/WebServiceEC.h"

namespace asx {

class WebService {
 public:
  struct Config {
    std::string domainName;   // OTPWebServiceDomainName
    std::string domainUUID;   // OTPWebServiceDomainUUID
    std::string address;      // MFAWebServiceAddress: host, optionally ":" port
    std::string version;      // program version reported to the service
    std::string requestCode;  // MFAWebServiceRequestCode (pairing, OTP)
    std::string queryCode;    // MFAWebServiceQueryCode (version check, devices)
    std::string pairCode;     // MFAWebServicePairCode (pairing); requestCode when empty
    // PEM file of the authorities that the server certificate must chain to;
    // empty: the system's trusted authorities.
    std::string caFile;
    int32_t timeoutMs = 30000;  // whole exchange
  };
  // Unix seconds now; replaceable for tests.
  using Clock = std::function<int64_t()>;
  // The moment by which a call has ended, whatever the service does.
  using Deadline = HttpsPost::Deadline;
  static constexpr Deadline kNoDeadline = HttpsPost::kNoDeadline;
  // Largest answer body read; a longer one fails the exchange.
  static constexpr size_t kMaxAnswerBytes = HttpsPost::kMaxAnswerBytes;

  WebService(const LogDispatcher& log, std::shared_ptr<const WebServiceEC> keys, Config config, Clock clock = {});

  // Version check, then a signed device list for user "". Never throws: the
  // outcome is connected() and, when false, lastError(). Both exchanges end
  // by the deadline.
  void connectCheck(Deadline deadline = kNoDeadline);
  bool connected() const { return connected_.load(); }
  std::string lastError() const;

  // None when the service answered the JSON literal null. Failures of the
  // exchange give status 9 and the innermost cause's message.
  std::optional<CheckVersionResponse> checkVersion(const Config& config, Deadline deadline = kNoDeadline);
  // None for a null answer. Failures give status 1 and clear the connected flag.
  std::optional<ListDevicesResponse> listDevices(const Config& config, const std::string& user, int32_t ignoreCase,
                                                 Deadline deadline = kNoDeadline);
  // The ";"-separated answer text of "/api/OTPRequest", unchanged; throws on
  // any failure of the exchange. timeoutMs is what the service is told it
  // has; the exchange itself ends by the deadline and within 30 seconds.
  std::string authenticatorRequestOTP(const std::string& address, const std::string& requestUUID,
                                      const std::string& user, const std::string& workstation,
                                      const std::string& domainName, const std::string& domainUUID,
                                      const std::string& isEnrollment, int32_t timeoutMs,
                                      Deadline deadline = kNoDeadline);

  // Pairing of the installation's public key (Base64 of its DER
  // SubjectPublicKeyInfo) with the domain. True when the service answered
  // exactly "0;"; reply is the answer text ("" when none came). Every failure
  // is logged and gives false, never an exception.
  bool pairAPX(const std::string& machineID, const std::string& publicKey, const std::string& address,
               const std::string& domainName, const std::string& domainUUID, std::string& reply,
               Deadline deadline = kNoDeadline);
  // Builds, signs (over the UTF-16LE bytes of the signed text) and posts one
  // PairAPXRequest to "/api/PairAPX"; the answer text. Throws on a failed exchange.
  std::string authenticatorPairAPX(const std::string& address, const std::string& domainName,
                                   const std::string& domainUUID, const std::string& publicKey,
                                   const std::string& version, const std::string& machineID,
                                   Deadline deadline = kNoDeadline);
  // The text that the pairing request's signature covers: the seven values
  // joined without separators, the timestamp (Unix minutes) last.
  static std::string pairSignedText(const PairAPXRequest& request);

  // HttpsPost::post with config's timeoutMs and CA file.
  std::string postRequest(const std::string& url, const std::string& json, Deadline deadline = kNoDeadline);

  // "?code=" + the access code, percent-encoded (Base64 holds "+", "/", "=").
  static std::string codeQuery(const std::string& code);

  // Message of the innermost nested exception ("" for an empty message).
  static std::string getInnerestExceptionMessage(const std::exception& e);

  const Config& config() const { return config_; }
  const WebServiceEC& keys() const { return *keys_; }

 private:
  std::string signBase64(const std::string& text) const;
  void setLastError(std::string text);

  const LogDispatcher& log_;
  std::shared_ptr<const WebServiceEC> keys_;
  const Config config_;
  Clock clock_;
  mutable std::mutex lastErrorLock_;
  std::string lastError_;
  std::atomic<bool> connected_{false};
};

}  // namespace asx
