#pragma once
// A scripted HTTPS server (tools/https-stub.py under python3) on a
// free 127.0.0.1 port with a given certificate. Answers come from
// replies.json in its folder, read again for every request; each request is
// recorded as one JSON line in requests.jsonl. Stopped on destruction.
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/TestSupport.h"

namespace asx::test {

class HttpsStub {
 public:
  // Waits until the server accepts connections; throws when it does not start.
  HttpsStub(const std::string& certPem, const std::string& keyPem);
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:port"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The whole replies.json text: {"/path": {"status", "body", "contentType", "delayMs", "encoding"}}.
  void setReplies(const std::string& json);
  // The recorded requests, one JSON object text each, oldest first.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace asx::test
