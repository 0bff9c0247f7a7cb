#include "common/config/DataProviderTextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/Error.h"

namespace asx {

DataProviderTextFile::DataProviderTextFile(std::string path, bool createWhenMissing) : path_(std::move(path)) {
  if (::access(path_.c_str(), F_OK) == 0) return;
  if (!createWhenMissing) throw Error("File '" + path_ + "' does not exist!");
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) {
    throw Error("Cannot create file '" + path_ + "': " + std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace asx
