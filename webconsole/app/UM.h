#pragma once
// The console's one directory connection as the rest of the console sees it.
// The directory access itself (UMLDAP, derived from UM) is built elsewhere and
// installed through Talvex::setDirectoryFactory; until then the directory
// thread finds no factory and reports the connection as failed.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/util/Error.h"

namespace asx {

// A failure of the directory client: its message and the LDAP result code.
class LDAPError : public Error {
 public:
  LDAPError(const std::string& message, int resultCode) : Error(message), resultCode_(resultCode) {}
  int resultCode() const { return resultCode_; }

 private:
  int resultCode_;
};

class UM {
 public:
  virtual ~UM() = default;

  // Connects and binds; throws on failure (LDAPError for a directory error).
  virtual void connect() = 0;

  // For the status display: the last failure text and whether the connection stands.
  std::string lastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
  }
  void setLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
  }
  bool connected() const { return connected_.load(); }
  void setConnected(bool c) { connected_.store(c); }

 private:
  mutable std::mutex mutex_;
  std::string lastError_;
  std::atomic<bool> connected_{false};
};

}  // namespace asx
