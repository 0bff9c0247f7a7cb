/*
 * Supplies the parts of UM that need no particular directory: user lookups built on the virtual
 * getUsers(), and the connected flag and last error, which are read and written under stateLock_
 * because request threads share the object.
 */
#include "webconsole/directory/UM.h"

#include <algorithm>

#include "common/util/UnicodeCase.h"

namespace asx::webconsole {

bool UM::hasUser(const std::string& name) {
  const std::string wanted = UnicodeCase::toLower(name);
  const auto users = getUsers();
  return std::any_of(users.begin(), users.end(), [&](const UMUser& u) { return UnicodeCase::toLower(u.name) == wanted; });
}

void UM::forEachUser(const std::function<void()>& start, const std::function<void(UMUser&&)>& onUser) {
  // Listed before start() runs, so a getUsers() that throws leaves both callbacks uncalled.
  auto users = getUsers();
  start();
  for (UMUser& u : users) onUser(std::move(u));
}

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
