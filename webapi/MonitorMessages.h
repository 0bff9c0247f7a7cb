#pragma once
// Bodies of the monitoring pages: the log view and its live watch, the
// notifications, the reports and the update check. The notification records
// themselves belong to the common foundation, which keeps the file of them.
#include <cstdint>

#include "common/util/DateTime.h"
#include "common/store/NotificationMessages.h"
#include "webapi/GenericResponse.h"

namespace asx::webapi {

using asx::NotificationMessage;
using asx::NotificationMessages;

struct GetLogRequest {
  NullableText sessionID;
  NullableText product;  // log name, compared exactly
  int32_t nrOfLines = 0;
};
BOOST_DESCRIBE_STRUCT(GetLogRequest, (), (sessionID, product, nrOfLines))

struct GetLogResponse : GenericResponse {
  NullableText logFileName;
  int32_t logFileSize = 0;           // low 32 bits of the length
  int32_t logFileLastWriteTime = 0;  // Unix seconds
  List<std::string> logLines;
  GetLogResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(GetLogResponse, (GenericResponse), (logFileName, logFileSize, logFileLastWriteTime, logLines))

struct StartLogWatchRequest {
  NullableText sessionID;
  NullableText product;
};
BOOST_DESCRIBE_STRUCT(StartLogWatchRequest, (), (sessionID, product))

struct StopLogWatchRequest {
  NullableText sessionID;
  NullableText product;
};
BOOST_DESCRIBE_STRUCT(StopLogWatchRequest, (), (sessionID, product))

// One push of a watched log on the event stream, written in declared-name mode.
struct LogUpdateMessage {
  NullableText type;  // "LOG_UPDATE"
  NullableText product;
  NullableText sessionID;
  List<std::string> newLines;
};
BOOST_DESCRIBE_STRUCT(LogUpdateMessage, (), (type, product, sessionID, newLines))

struct GetNotificationsRequest {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(GetNotificationsRequest, (), (sessionID))

struct GetNotificationsResponse : GenericResponse {
  std::optional<NotificationMessages> notificationMessages;  // newest first
  GetNotificationsResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(GetNotificationsResponse, (GenericResponse), (notificationMessages))

// A time counts as set when it is not the minimum date-time.
struct SetNotificationsInfoRequest {
  NullableText sessionID;
  DateTime notificationsClearedTime;
  DateTime notificationsReadTime;
};
BOOST_DESCRIBE_STRUCT(SetNotificationsInfoRequest, (), (sessionID, notificationsClearedTime, notificationsReadTime))

struct GetReportDataRequest {
  NullableText sessionID;
  int32_t type = 0;  // 0 daily counts, 1 timing values
};
BOOST_DESCRIBE_STRUCT(GetReportDataRequest, (), (sessionID, type))

struct DailyStat {
  NullableText name = std::string();  // the day, short date form
  int32_t success = 0;
  int32_t failure = 0;
  int32_t failureWrongPwd = 0;
  int32_t failureUnknownUser = 0;
};
BOOST_DESCRIBE_STRUCT(DailyStat, (), (name, success, failure, failureWrongPwd, failureUnknownUser))

// The spelling is the contract's.
struct TimimgStat {
  NullableText name;
  uint32_t timeTotal = 0;  // milliseconds, capped at 5000
};
BOOST_DESCRIBE_STRUCT(TimimgStat, (), (name, timeTotal))

// Exactly one of the lists is filled, the one that was asked for.
struct GetReportDataResponse : GenericResponse {
  List<DailyStat> dailyStat;
  List<TimimgStat> timimgStat;
};
BOOST_DESCRIBE_STRUCT(GetReportDataResponse, (GenericResponse), (dailyStat, timimgStat))

struct GetUpdateInfoRequest {
  NullableText sessionID;
  int32_t manualRequest = 0;  // 1: ask the update server now
};
BOOST_DESCRIBE_STRUCT(GetUpdateInfoRequest, (), (sessionID, manualRequest))

struct GetUpdateInfoResponse : GenericResponse {
  int32_t automaticallyCheckForUpdates = 0;
  NullableText installedBundle;
  NullableText availableBundle;
  int32_t updateAvailable = 0;
  NullableText downloadURL;
  NullableText versionHistoryURL;
  NullableText newsHeader;
  NullableText newsText;
  NullableText newsId;  // Base64 of SHA-1 over newsHeader and newsText
  GetUpdateInfoResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(GetUpdateInfoResponse, (GenericResponse),
                      (automaticallyCheckForUpdates, installedBundle, availableBundle, updateAvailable, downloadURL,
                       versionHistoryURL, newsHeader, newsText, newsId))

struct SetUpdateInfoRequest {
  NullableText sessionID;
  int32_t automaticallyCheckForUpdates = 0;
};
BOOST_DESCRIBE_STRUCT(SetUpdateInfoRequest, (), (sessionID, automaticallyCheckForUpdates))

}  // namespace asx::webapi
