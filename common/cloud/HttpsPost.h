#pragma once
// One HTTPS POST of a JSON body with a deadline, the server certificate
// checked: the transport of the cloud authenticator client and of the update
// check. Every call opens its own connection and releases it at its end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/util/Error.h"

namespace asx {

// A non-success HTTP status of the answer.
class HttpStatusError : public Error {
 public:
  using Error::Error;
};

class HttpsPost {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();
  // Largest answer body read; a longer one fails the exchange.
  static constexpr size_t kMaxAnswerBytes = 1 << 20;

  // POSTs json (content type "application/json; charset=utf-8") to url (https
  // only) and returns the answer body as UTF-8 text. The whole exchange (name
  // lookup, connection, TLS handshake, request, answer) ends within limitMs
  // and by the deadline; with no time left nothing is sent. caFile: PEM file
  // of the authorities the server certificate must chain to, "" the
  // system's. Throws asx::Error "The connection timed out.", "An error
  // occurred while sending the request." (nested cause: the transport's
  // reason) or HttpStatusError for a non-success status.
  static std::string post(const std::string& url, const std::string& json, int32_t limitMs,
                          const std::string& caFile, Deadline deadline = kNoDeadline);
  // Percent-encoding of text for a query value.
  static std::string escape(const std::string& text);
};

}  // namespace asx
