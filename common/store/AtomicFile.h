#pragma once
// Whole-file replacement that never leaves a half-written file, and the
// exclusive lock that both programs take around a read-modify-write of a
// shared file.
#include <functional>
#include <string>
#include <string_view>

namespace asx {

class AtomicFile {
 public:
  // Exclusive advisory lock (flock) on "<path>.lock", created with mode 0600.
  // Blocks until the lock is granted; released on destruction or process death.
  class Lock {
   public:
    explicit Lock(const std::string& path);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int fd_ = -1;
  };

  // Writes content to a temporary file in the same folder ("<path>.tmp.XXXXXX",
  // mode 0600), flushes it to disk, renames it over path and flushes the
  // folder. On any failure path is left as it was and asx::Error is raised.
  // The caller holds a Lock when other writers may run. Temporary files of
  // path that an earlier writer left behind (killed before its rename) are
  // removed first: they hold a whole copy of the file, secrets included.
  static void replace(const std::string& path, std::string_view content);

  // Tests only: called with the temporary file's path after it is flushed
  // and before the rename.
  static std::function<void(const std::string&)> beforeRenameHook;
};

}  // namespace asx
