#include "common/config/KeySettings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/WorkingFolder.h"

namespace asx {

namespace {

// The whole file, or none when there is none. A plain read: the file is
// read on every lookup, often missing, and a stream costs more than the read.
// A file that is there but cannot be read is an error, never a silent turn to
// the built-in keys.
std::optional<std::string> readKeyFile(const std::string& path) {
  auto unreadable = [](int error) {
    return Error(fmt::format("Cannot read the key file '{}': {}", KeySettings::kFileName, std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw unreadable(errno);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw unreadable(error);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string KeySettings::lookup(const std::string& name, const std::string& fallback) {
  const std::optional<std::string> text = readKeyFile(WorkingFolder::path(kFileName));
  if (!text) return fallback;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The value is taken as it stands: a key text may begin or end with blanks.
    if (StringHelper::trim(line.substr(0, eq)) == name) return std::string(line.substr(eq + 1));
  }
  return fallback;
}

std::optional<std::string> KeySettings::permissionWarning() {
  const std::string path = WorkingFolder::path(kFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const mode_t exposed = st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP);
  if (exposed == 0) return std::nullopt;
  const char* what = (st.st_mode & S_IROTH) ? "read" : "changed";
  return fmt::format("The key file '{}' can be {} by other users (mode {:04o}): its keys protect the "
                     "configuration's secrets; make it private to the service (chmod 600)",
                     kFileName, what, st.st_mode & 07777);
}

std::string KeySettings::configValueKey() { return lookup("configValueKey", "Xe4;Rb8(Hn2~Vd6)Lt1^Cz9<Fw3}Jk7"); }

std::string KeySettings::tokenDataKey() { return lookup("tokenDataKey", "Hq7Lm2Wp9Ts4Kd6Rv1Zb8Nc3Yf5Gj0Ux"); }

}  // namespace asx
