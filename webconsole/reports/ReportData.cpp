/*
 * Answers a report request by reading the analytics file again and moving one of two statistics
 * into the response. The checks go from the session to the configuration switch to the report
 * type, and a failed one ends the call with an error answer before the file is opened. console()
 * supplies the shared instance, whose Context stays as it was built.
 */
#include "webconsole/reports/ReportData.h"

#include "webconsole/app/Talvex.h"
#include "webconsole/reports/APXAnalytics.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

using webapi::GenericResponse;
using webapi::RESULT;

ReportData::Answer ReportData::getReportData(const webapi::GetReportDataRequest& request) const {
  const LogDispatcher& log = *c_.log;
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(std::move(*refused));
  if (c_.analyticsEnable == 0)
    return std::make_unique<GenericResponse>(WebHelper::setAndLogError(log, RESULT::ERROR, kNotEnabled));
  // Checked before the file is read: an unknown type would answer nothing.
  if (request.type != 0 && request.type != 1)
    return std::make_unique<GenericResponse>(WebHelper::setAndLogError(log, RESULT::ERROR, "Invalid report type"));
  try {
    const APXAnalytics analytics(c_.analyticsFileName, log);
    auto answer = std::make_unique<webapi::GetReportDataResponse>();
    const auto now = c_.now();
    if (request.type == 0) {
      // emplace makes the list present even when it gets no entries, so an empty report can be
      // told from a list that was not asked for.
      answer->dailyStat.emplace();
      for (auto& d : analytics.getDailyStats(now)) answer->dailyStat->push_back(std::move(d));
    } else {
      answer->timimgStat.emplace();
      for (auto& t : analytics.getTimingStats(now)) answer->timimgStat->push_back(std::move(t));
    }
    answer->result = std::string(RESULT::SUCCESS);
    answer->errorMessage = std::string();
    return answer;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "getReportData failed");
    return std::make_unique<GenericResponse>(WebHelper::setAndLogError(log, RESULT::ERROR, "Internal error!"));
  }
}

ReportData& ReportData::console() {
  requireRunningConsole();
  // Initialised once, even when first calls arrive together. The settings are copied, so a later
  // change to the configuration does not reach this instance, whereas the check above runs on each
  // call.
  static ReportData* reports = [] {
    const Config& config = Talvex::config();
    Context c;
    c.log = &Talvex::log();
    c.checkSession = consoleSessionCheck();
    c.analyticsEnable = config.analyticsEnable;
    c.analyticsFileName = config.analyticsFileName;
    return new ReportData(std::move(c));  // lives to the process's end, as the routes do
  }();
  return *reports;
}

}  // namespace asx::webconsole
