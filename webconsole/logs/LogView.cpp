/*
 * Answers a request for the tail of a log. getLog checks the session, turns the product into a
 * relative path from a fixed table, and hands an existing regular file to readLog, which opens it
 * and lets lastLines collect the lines. Exceptions raised after the session check are logged and
 * become one general error answer without their details.
 */
#include "webconsole/logs/LogView.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/util/Error.h"
#include "webconsole/logs/LogFile.h"
#include "webconsole/logs/TextLines.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

using webapi::GenericResponse;
using webapi::RESULT;

namespace {

// The last n lines of the first size bytes of the file, reading back from the
// end in growing steps until they hold n whole lines (or the bound).
std::vector<std::string> lastLines(const LogFile& file, int64_t size, size_t n) {
  std::vector<std::string> lines;
  if (n == 0 || size <= 0) return lines;
  // The window grows from 64 KiB by fours to 256 KiB, 1 MiB, 4 MiB and 16 MiB, cut to the file
  // size. Each pass reads its whole window again, so a line cut at the previous start is complete
  // once a larger window reaches its beginning.
  int64_t window = std::min<int64_t>(size, 64 << 10);
  for (;;) {
    lines.clear();
    const int64_t start = size - window;
    TextLines::split(file.readAt(start, static_cast<size_t>(window)), lines);
    // The first line of a window that starts inside the file may be cut.
    if (start > 0 && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() >= n || start == 0 || window >= static_cast<int64_t>(LogView::kMaxTailBytes)) break;
    window = std::min<int64_t>({size, window * 4, static_cast<int64_t>(LogView::kMaxTailBytes)});
  }
  // With 30 lines found and n = 5, the first 25 go and the newest five stay in file order.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace

LogView::LogView(const LogDispatcher& log, MgmtSessionTable& sessions, std::string root)
    : log_(log), sessions_(sessions), root_(std::move(root)) {}

std::string LogView::getLogFileName(const std::optional<std::string>& logName) {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"Ambrel Proxy", "log/NaxAPX.log"},
      {"Web Mgmt", "log/Talvex.log"},
      {"LDAP Gateway", "log/NaxLDAPGateway.log"},
      {"RADIUS Gateway", "log/NaxRadiusGateway.log"},
      {"Ambrel Agent ADS", "log/NaxAGX_ADS.log"},
  };
  if (!logName) return "";
  for (const auto& [name, file] : kFiles) {
    if (*logName == name) return file;
  }
  return "";
}

std::unique_ptr<GenericResponse> LogView::getLog(const webapi::GetLogRequest& request) {
  GenericResponse error;
  if (!sessions_.check(request.sessionID, error)) return std::make_unique<GenericResponse>(error);
  try {
    const std::string file = getLogFileName(request.product);
    ASX_LOG(log_, 7, "logFileName: " + file);
    struct stat st{};
    const std::string path = root_.empty() ? file : root_ + "/" + file;
    // This comes before the count check, so a negative nrOfLines for a log without a file still
    // gets the bare success.
    if (file.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ASX_LOG(log_, 7, "Log file does not exist.");
      return std::make_unique<GenericResponse>(GenericResponse::success());
    }
    if (request.nrOfLines < 0) throw Error("nrOfLines is negative: " + std::to_string(request.nrOfLines));
    webapi::GetLogResponse answer = readLog(path, request.nrOfLines);
    answer.logFileName = file;
    return std::make_unique<webapi::GetLogResponse>(std::move(answer));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "getLog failed");
    return std::make_unique<GenericResponse>(WebHelper::setAndLogError(log_, RESULT::ERROR, "Internal error!"));
  }
}

webapi::GetLogResponse LogView::readLog(const std::string& path, int32_t nrOfLines) const {
  const LogFile file(path);
  // The file can vanish between getLog's stat and this open; getLog turns the throw into its error
  // answer.
  if (file.missing()) throw Error("'" + path + "' is gone");
  const struct stat& st = file.state();
  webapi::GetLogResponse answer;
  // Both numbers as the contract's signed 32 bits.
  answer.logFileSize = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
  answer.logFileLastWriteTime = static_cast<int32_t>(st.st_mtim.tv_sec);
  answer.logLines.emplace();
  // The bound is the size taken at opening, so lines appended since then are left out. getLog has
  // already refused a negative count, which this cast would turn into a huge one.
  for (auto& l : lastLines(file, st.st_size, static_cast<size_t>(nrOfLines))) answer.logLines->emplace_back(std::move(l));
  return answer;
}

}  // namespace asx::webconsole
