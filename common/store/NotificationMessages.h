#pragma once
// The records of the notification file, also carried by the web API.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/util/DateTime.h"

namespace asx {

struct NotificationMessage {
  enum Severity : int32_t { kInformation = 0, kWarning = 1, kError = 2 };

  DateTime Timestamp;  // when the message was created, UTC
  std::optional<std::string> Header;
  std::optional<std::string> Text;
  int32_t severity = kInformation;
};
BOOST_DESCRIBE_STRUCT(NotificationMessage, (), (Timestamp, Header, Text, severity))

struct NotificationMessages {
  std::vector<NotificationMessage> msgs;
  DateTime lastRead;  // the minimum value while nothing was read
};
BOOST_DESCRIBE_STRUCT(NotificationMessages, (), (msgs, lastRead))

}  // namespace asx
