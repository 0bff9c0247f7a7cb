#pragma once
// The notification file "db/Notifications.db" (below the working folder): at
// most kMaxMessages short messages for the administrator, which both programs
// add to and the web console reads.
//
// Every read-modify-write runs under one process-wide lock and an exclusive
// lock on "db/Notifications.db.lock", so that neither threads nor the two
// programs lose each other's messages. The file is replaced by writing a
// temporary file and renaming it, so a reader never sees a half-written file.
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "common/json/JsonMapping.h"
#include "common/log/Log.h"
#include "common/store/NotificationMessages.h"

namespace asx {

class NotificationQueue {
 public:
  static constexpr size_t kMaxMessages = 50;

  explicit NotificationQueue(const LogDispatcher& log);

  // "db/Notifications.db", relative to the working folder.
  static std::string getNotificationFilename();

  // Loads the file into messages(). No file gives an empty list. A file that
  // cannot be read or parsed is logged ("load notification messages failed")
  // and leaves messages() as it was.
  void updateFromFile();
  // Writes messages() to the file. A failure is logged ("write notification
  // messages failed") and not raised.
  void writeToFile();

  NotificationMessages& messages() { return messages_; }
  const NotificationMessages& messages() const { return messages_; }

  // Reloads the file, keeps the kMaxMessages-1 newest by Timestamp when it is
  // full, appends message and writes the file.
  static void addMessage(const LogDispatcher& log, const NotificationMessage& message);
  // addMessage of a new message with severity 2 and Timestamp now (UTC).
  static void addMessageError(const LogDispatcher& log, const std::string& header, const std::string& text);
  // addMessage of a new message with severity 0 and Timestamp now (UTC).
  static void addMessageInfo(const LogDispatcher& log, const std::string& header, const std::string& text);
  // One load-change-write cycle under both locks; change returns false to skip
  // the write. A file that cannot be read or parsed is logged and taken as
  // empty (a new message replaces it); a failed write is logged.
  static void modify(const LogDispatcher& log, const std::function<bool(NotificationMessages&)>& change);

  // The console's operations: each one cycle under both locks, and unlike
  // modify they raise asx::Error when the file exists but cannot be read or
  // parsed (nothing is then written) or cannot be written.
  // The file's content; no file gives no messages and the minimum lastRead.
  static NotificationMessages getMessages(const LogDispatcher& log);
  static void setLastRead(const LogDispatcher& log, const DateTime& time);
  // Removes every message whose Timestamp is not later than time, keeping the
  // order of the rest. Times without a zone are local times and are compared
  // after conversion to UTC, on both sides.
  static void dropOlderNotifications(const LogDispatcher& log, const DateTime& time);

  // Compact JSON with the declared member names; flushes the stream.
  static void JSONStreamSerialize(const NotificationMessages& messages, std::ostream& stream);
  // Reads the whole stream (a UTF-8 or UTF-16 byte-order mark selects the
  // encoding, UTF-8 otherwise) and parses it as T with the declared names.
  // Throws FormatError.
  template <class T>
  static T JSONStreamDeserialize(std::istream& stream) {
    const json::Value v = json::parse(readStreamAsUtf8(stream));
    if (!v.is_object()) throw FormatError("JSON: the text holds no object");
    T out{};
    json::fromJson(v, out, json::Naming::Declared);
    return out;
  }
  static std::string readStreamAsUtf8(std::istream& stream);

  // The process-wide lock; re-entrant.
  static std::recursive_mutex& lock();

 private:
  // Throwing forms of updateFromFile and writeToFile.
  void load();
  void save();
  static void modifyChecked(const LogDispatcher& log, const std::function<bool(NotificationMessages&)>& change);

  const LogDispatcher& log_;
  std::string fileName_;
  NotificationMessages messages_;
};

}  // namespace asx
