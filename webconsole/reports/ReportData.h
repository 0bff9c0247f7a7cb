#pragma once
// The reports route: the daily logon counts of the last 31 days or the
// request times of this year, computed from the analytics file anew for
// every request. Knows nothing of HTTP.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/log/Log.h"
#include "webapi/MonitorMessages.h"
#include "webconsole/routes/ConsoleSessionCheck.h"

namespace asx::webconsole {

class ReportData {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;
  static constexpr const char* kNotEnabled = "AGWAnalytics is not enabled in the configuration!";

  struct Context {
    const LogDispatcher* log = nullptr;
    SessionCheckFn checkSession;
    uint32_t analyticsEnable = 0;
    std::string analyticsFileName;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };

  explicit ReportData(Context context) : c_(std::move(context)) {}

  // A GetReportDataResponse with the list of type 0 or 1, or an error
  // answer: the session's, "AGWAnalytics is not enabled ...", "Invalid
  // report type" or, for a file that cannot be read, "Internal error!".
  Answer getReportData(const webapi::GetReportDataRequest& request) const;

  // The console's instance, made on first use from its configuration.
  static ReportData& console();

 private:
  Context c_;
};

}  // namespace asx::webconsole
