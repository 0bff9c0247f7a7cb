#pragma once
// Client of the update server: one JSON POST to "<address>/update70n/gui"
// with what is installed here, and the server's answer.
#include <cstdint>
#include <string>

#include "common/log/Log.h"
#include "webconsole/update/UpdateInfoRecords.h"

namespace asx::webconsole {

class UpdateN {
 public:
  static constexpr const char* kPath = "/update70n/gui";

  struct Settings {
    std::string address;  // "https://" host[:port]; "" none configured
    std::string caFile;   // authorities of the server certificate; "" the system's
    int32_t timeoutMs = 30000;
    std::string osReleaseFile = "/etc/os-release";
  };

  UpdateN(const LogDispatcher& log, Settings settings);

  // The request of an installation at installedVersion.
  UpdateInfoRequest buildRequest(const std::string& installedVersion) const;
  // Posts the request and reads the answer; throws on any failure.
  UpdateInfoResponse CheckUpdate(const std::string& installedVersion);
  // The answer text. Throws asx::Error "The connection timed out.", or "An
  // error occurred while sending the request." with the cause nested (a
  // failure to send, a non-success status).
  std::string postRequest(const std::string& address, const std::string& json);

 private:
  const LogDispatcher& log_;
  const Settings settings_;
};

}  // namespace asx::webconsole
