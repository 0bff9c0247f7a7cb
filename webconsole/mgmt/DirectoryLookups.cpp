#include "webconsole/mgmt/DirectoryLookups.h"

namespace asx::webconsole {

std::shared_ptr<UM> DirectoryLookups::take() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!idle_.empty()) {
      auto um = std::move(idle_.back());
      idle_.pop_back();
      return um;
    }
    if (made_ >= max_) return nullptr;
    ++made_;
  }
  // Made outside the lock: it may read settings or files.
  try {
    if (auto um = make_()) return um;
  } catch (...) {
    std::lock_guard<std::mutex> g(lock_);
    --made_;
    throw;
  }
  std::lock_guard<std::mutex> g(lock_);
  --made_;
  return nullptr;
}

void DirectoryLookups::giveBack(std::shared_ptr<UM> um) {
  std::lock_guard<std::mutex> g(lock_);
  idle_.push_back(std::move(um));
}

bool DirectoryLookups::hasUser(const std::string& name, UM& shared) {
  std::shared_ptr<UM> um = take();
  if (!um) return shared.hasUser(name);
  // Returned to the pool however the request ends: a failed connection is
  // made again by the object's next request.
  struct Return {
    DirectoryLookups& pool;
    std::shared_ptr<UM>& um;
    UM& shared;
    ~Return() {
      shared.setState(um->connected(), um->lastError());
      pool.giveBack(std::move(um));
    }
  } back{*this, um, shared};
  return um->hasUser(name);
}

size_t DirectoryLookups::made() const {
  std::lock_guard<std::mutex> g(lock_);
  return made_;
}

}  // namespace asx::webconsole
