#include "webconsole/directory/UM.h"

namespace asx::webconsole {

bool UM::connected() const {
  std::lock_guard<std::mutex> g(stateLock_);
  return connected_;
}

std::string UM::lastError() const {
  std::lock_guard<std::mutex> g(stateLock_);
  return lastError_;
}

void UM::setState(bool connected, const std::string& lastError) {
  std::lock_guard<std::mutex> g(stateLock_);
  connected_ = connected;
  lastError_ = lastError;
}

void UM::setLastError(const std::string& lastError) {
  std::lock_guard<std::mutex> g(stateLock_);
  lastError_ = lastError;
}

}  // namespace asx::webconsole
