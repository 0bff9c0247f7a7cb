/*
 * Appends log records to one file per local day, opening and closing the file for each record.
 * write() builds the text first, then takes the lock for the day change, the size check and the
 * append, since these share day_ and written_. The first record of a day also removes the oldest
 * files.
 */
#include "webconsole/host/HostLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

namespace asx {

HostLog::HostLog(std::string folder, std::string base, uint64_t maxBytes)
    : folder_(std::move(folder)), base_(std::move(base)), maxBytes_(maxBytes) {}

std::string HostLog::fileNameFor(const std::string& yyyymmdd) const { return base_ + yyyymmdd + ".log"; }

std::string HostLog::oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up (UTF-8 sequences) pass the test below unchanged and the
    // shift gives a valid index into hex.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
      continue;
    }
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[u >> 4];
    out += hex[u & 0xF];
  }
  return out;
}

void HostLog::write(const char* level, const std::string& message, const std::string& error) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16], stamp[40], zone[24];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const long off = tm.tm_gmtoff / 60;
  // The sign is printed apart from the hours, so an offset of -30 minutes gives "-00:30"; the
  // hours alone would lose it.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  std::string line = std::string(stamp) + "." + (ms < 10 ? "00" : ms < 100 ? "0" : "") + std::to_string(ms) + " " +
                     zone + " [" + level + "] " + oneLine(message) + "\n";
  if (!error.empty()) line += error + "\n";

  std::lock_guard<std::mutex> lock(lock_);
  const std::string path = folder_ + "/" + fileNameFor(day);
  // day_ starts empty, so the first record after a start also comes through here and takes up the
  // size of a file already there; the limit thus holds across restarts.
  if (day_ != day) {
    day_ = day;
    struct stat st {};
    written_ = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    removeOld(fileNameFor(day));
  }
  // A record is dropped whole, never cut, and a shorter one that still fits may be written after
  // it.
  if (written_ + line.size() > maxBytes_) return;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n > 0) written_ += static_cast<uint64_t>(n);
}

void HostLog::removeOld(const std::string& todaysFile) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string n = e.path().filename().string();
    // base + 8 digits + ".log"
    if (n.size() == base_.size() + 12 && n.compare(0, base_.size(), base_) == 0 && n.ends_with(".log") &&
        std::all_of(n.begin() + static_cast<long>(base_.size()), n.end() - 4, ::isdigit))
      files.push_back(n);
  }
  // All names share the base and have eight digits, so the order by name is the order by date.
  std::sort(files.begin(), files.end());
  // Today's file counts among those kept, whether it exists yet or not.
  const bool hasToday = std::find(files.begin(), files.end(), todaysFile) != files.end();
  const size_t keep = hasToday ? kKeptFiles : kKeptFiles - 1;
  // With 40 older files and none for today, keep is 30 and indexes 0 to 9 are removed. Adding keep
  // to i, instead of subtracting it from the size, avoids wrapping below zero when there are few
  // files.
  for (size_t i = 0; i + keep < files.size(); ++i) std::filesystem::remove(folder_ + "/" + files[i], ec);
}

}  // namespace asx
