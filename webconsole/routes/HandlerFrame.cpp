/*
 * Turns requests and answers into log lines and derives a request's base address. Line builders
 * walk the described members of a record and ask isSecretMember about each name, so a new
 * credential member stays out of the log only if its name meets one of the rules there. Answers
 * arrive as their base class, and answerLines first finds the type they were made as.
 */
#include "webconsole/routes/HandlerFrame.h"

#include <regex>

namespace asx {

namespace {

std::string lower(std::string_view v) {
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Compares in lower case by whole name, by part and by ending. Short words such as "code" and
// "pin" would hide too much as parts: "statusCode" stays readable, while "MFAWebServiceKey" is
// masked by its ending.
bool HandlerFrame::isSecretMember(std::string_view name) {
  const std::string n = lower(name);
  static const char* const kExact[] = {"otp",          "qrcode",        "newobjectdata", "newobject",
                                       "configchanges", "fido2assert",  "signature",     "userhandle",
                                       "clientdatajson", "authenticatordata", "attestationobject", "code"};
  for (const char* e : kExact)
    if (n == e) return true;
  return n.find("password") != std::string::npos || n.find("pwd") != std::string::npos ||
         n.find("secret") != std::string::npos || n.find("sessionid") != std::string::npos ||
         n.find("token") != std::string::npos || endsWith(n, "key") || endsWith(n, "otp") ||
         endsWith(n, "accesscode") || endsWith(n, "pin");
}

std::optional<std::string> HandlerFrame::baseUrlOf(const httplib::Request& req) {
  static const std::regex plain(R"(^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?$)");
  const std::string host = req.get_header_value("Host");
  // The length is tested before the expression runs, because std::regex can recurse deeply on long
  // input. "[::1]:5002" passes; a path, a blank or a user part does not.
  if (host.empty() || host.size() > 255 || !std::regex_match(host, plain)) return std::nullopt;
  return std::string(req.ssl ? "https" : "http") + "://" + host;
}

std::string HandlerFrame::requestLine(const httplib::Request& req) {
  return "> Request for '" + req.path + "', ContentType: " + req.get_header_value("Content-Type") +
         ", ContentLength: " + req.get_header_value("Content-Length");
}

std::vector<std::string> HandlerFrame::answerLines(const webapi::GenericResponse& answer) {
  std::vector<std::string> out;
  bool found = false;
  // mp_identity wraps each type, so the loop creates small tags and not a record of every type.
  boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, webapi::TalvexJsonTypes>>([&](auto t) {
    using T = typename decltype(t)::type;
    if constexpr (std::is_base_of_v<webapi::GenericResponse, T>) {
      // The exact type is required, since a derived answer also is a GenericResponse. A type
      // absent from TalvexJsonTypes yields no lines.
      if (!found && typeid(answer) == typeid(T)) {
        found = true;
        out = memberLines(static_cast<const T&>(answer), true);
      }
    }
  });
  return out;
}

void HandlerFrame::dumpResult(const LogDispatcher& log, const webapi::GenericResponse& answer) {
  if (!log.admits(7)) return;
  ASX_LOG(log, 7,
          "< Result: " + answer.result.value_or("") + ", errorMessage: '" + answer.errorMessage.value_or("") + "'");
  for (const auto& l : answerLines(answer)) ASX_LOG(log, 7, l);
}

}  // namespace asx
