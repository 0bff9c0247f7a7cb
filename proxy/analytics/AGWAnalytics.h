#pragma once
// The analytics file: one semicolon-separated line per handled request,
// appended by the worker after the answer; the web console reads it for its
// reports. A header line is written when the file is created.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/token/DynToken.h"
#include "common/util/TTLTimer.h"

namespace asx {

class AGWAnalytics {
 public:
  // Builds one line: every value is followed by ";".
  class AGWAnalyticsMessage {
   public:
    void addUINT(uint32_t value);
    // ";", CR and LF inside a text would break the line's columns: they are
    // written as ",", and blanks.
    void addString(const std::optional<std::string>& text);
    // Adds the empty check-sum value and the line end.
    std::string getMsg();

   private:
    std::string buffer_;
  };

  // The 45 column descriptions, joined by ";" (no ";" at the end), without line end.
  static std::string headerLine();

  AGWAnalytics(std::string fileName, bool anonymous) : fileName_(std::move(fileName)), anonymous_(anonymous) {}

  // The record of one request. Throws asx::Error when a mandatory element is
  // missing (nothing is written then); file errors are swallowed.
  void writeMsgType2(const std::string& syncMessageId, uint32_t connectionNr, uint32_t workerThreadNr,
                     uint32_t activeThreads, const DynToken& message, const DynToken& userToken,
                     const DynToken& reply, const std::vector<DynToken>& domainResponses, const TTLTimer& timer,
                     uint32_t handshakeMs, uint32_t verifyMs, uint32_t agentMs);

  // The record's text (for writeMsgType2 and tests); utcNow is the time of writing.
  std::string buildRecord(const std::string& syncMessageId, uint32_t connectionNr, uint32_t workerThreadNr,
                          uint32_t activeThreads, const DynToken& message, const DynToken& userToken,
                          const DynToken& reply, const std::vector<DynToken>& domainResponses, uint32_t ttlLeft,
                          uint32_t totalMs, uint32_t handshakeMs, uint32_t verifyMs, uint32_t agentMs,
                          const std::tm& utcNow, int millisecond) const;

  const std::string& fileName() const { return fileName_; }
  bool anonymous() const { return anonymous_; }

 private:
  // Appends the record, creating the file with its header line first; file errors are swallowed.
  void appendRecord(const std::string& record);

  std::string fileName_;
  bool anonymous_;
  static std::mutex lock_;  // serializes the creation of a file
};

}  // namespace asx
