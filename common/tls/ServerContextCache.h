#pragma once
// A listener's TLS server context, kept between handshakes: reading and
// deciphering a PKCS#12 file costs far more than a handshake itself. The
// context is built again only when its key changes; keys name the files by
// fileStamp, so a replaced or changed file gives a new key.
//
//   static ServerContextCache<MyContext> cache;
//   auto c = cache.get(ServerContextCache<MyContext>::keyOf({p12}, settings), [&] { return build(); });
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "common/util/FileStamp.h"

namespace asx {

template <class Context>
class ServerContextCache {
 public:
  // The key of files (with their stamps) and the settings' own text.
  static std::string keyOf(std::initializer_list<std::string> files, const std::string& settings) {
    std::string key;
    for (const std::string& f : files) key += f + '\n' + fileStamp(f) + '\n';
    return key + settings;
  }

  // The context of key: the kept one, or one made by build (outside the
  // lock, so that handshakes with the kept one never wait behind a build).
  // What build throws goes to the caller, and nothing is kept.
  std::shared_ptr<const Context> get(const std::string& key,
                                     const std::function<std::shared_ptr<const Context>()>& build) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (kept_ && key_ == key) return kept_;
    }
    std::shared_ptr<const Context> built = build();
    std::lock_guard<std::mutex> g(lock_);
    kept_ = built;
    key_ = key;
    return built;
  }

 private:
  std::mutex lock_;
  std::string key_;                      // guarded by lock_
  std::shared_ptr<const Context> kept_;  // guarded by lock_
};

}  // namespace asx
