// quorin-logon: asks a running Quorin to verify one user over the token
// protocol and prints the reply as one JSON object.
// Exit codes: 0 a complete logon (status 0, no second factor outstanding), 1 a refused
// or incomplete logon, 2 a failed exchange or bad arguments.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/token/DynTokenTables.h"
#include "common/log/Log.h"
#include "common/token/StatusAuth.h"
#include "common/token/SyncClient.h"
#include "common/tls/TlsStream.h"

namespace {

const char* kUsage =
    "usage: quorin-logon --user NAME [--password PW] [--new-password PW] [--attr name=value]...\n"
    "                    [--host HOST] [--port PORT] (--p12 FILE [--p12-password PW] | --cert FILE --key FILE)\n"
    "                    [--ca FILE] [--code CODE] [--tls12] [--debug]\n"
    "  --attr name=value  a client variable sent with the request (not a request for a directory attribute)\n"
    "  --new-password PW  asks for a password change\n"
    "  --code CODE        the answer to a code prompt of the service (asked on the terminal otherwise)\n"
    "  --ca FILE          a CA certificate the service's certificate may chain to\n"
    "  --tls12            TLS 1.2 only\n"
    "  --debug            the exchange and every token received on standard error\n"
    "Prints the reply as one JSON line. Exit code 0: logon complete; 1: refused or a second factor\n"
    "outstanding; 2: no reply (status 20 alone is printed) or bad arguments.\n";

int usage(const std::string& problem) {
  std::cerr << "quorin-logon: " << problem << "\n" << kUsage;
  return 2;
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Reads one line: from the terminal without echo after a prompt, or the next
// line of standard input when that is no terminal (scripts, pipes).
std::optional<std::string> askTerminal(const std::string& prompt) {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  if (tty) std::cerr << prompt << ": " << std::flush;
  termios old{};
  const bool haveTerm = tty && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (haveTerm) {
    termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  std::string line;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (haveTerm) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  if (tty) std::cerr << "\n";
  if (!ok) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// What the command line asks for.
struct Options {
  asx::SyncClientRequestConfig config;
  asx::SyncClientUserData user;
  std::optional<std::string> code;
  bool debug = false;
  std::vector<std::string> attrs;
};

// Takes the value of a --port argument into config; an exit code when it is bad.
std::optional<int> takePort(const std::string& v, asx::SyncClientRequestConfig& config) {
  try {
    size_t used = 0;
    const int p = std::stoi(v, &used);
    if (used != v.size() || p <= 0 || p > 65535) throw std::out_of_range("port");
    config.port = p;
  } catch (const std::exception&) {
    return usage("bad port '" + v + "'");
  }
  return std::nullopt;
}

// Takes the value of --user, --password, --new-password, --code or --attr;
// an exit code when it is bad.
std::optional<int> takeUserValue(const std::string& a, const std::string& v, Options& o) {
  if (a == "--user") o.user.user = v;
  else if (a == "--password") o.user.password = v;
  else if (a == "--new-password") o.user.newPassword = v;
  else if (a == "--code") o.code = v;
  else {
    if (v.find('=') == std::string::npos || v.front() == '=') return usage("--attr wants name=value, got '" + v + "'");
    o.attrs.push_back(v);
  }
  return std::nullopt;
}

// Reads the arguments into o; an exit code when the tool is done (--help) or
// an argument is bad.
std::optional<int> parseArguments(int argc, char** argv, Options& o) {
  const std::map<std::string, std::string*> valued = {
      {"--host", &o.config.host},   {"--p12", &o.config.pkcs12File}, {"--p12-password", &o.config.pkcs12Password},
      {"--cert", &o.config.certFile}, {"--key", &o.config.keyFile},  {"--ca", &o.config.caFile},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--tls12") {
      o.config.sslProtocols = asx::TlsVersions::kTls12;
    } else if (a == "--debug") {
      o.debug = true;
    } else if (auto it = valued.find(a); it != valued.end()) {
      auto v = next();
      if (!v) return usage(a + " needs a value");
      *it->second = *v;
    } else if (a == "--port") {
      auto v = next();
      if (!v) return usage("--port needs a value");
      if (auto rc = takePort(*v, o.config)) return rc;
    } else if (a == "--user" || a == "--password" || a == "--new-password" || a == "--code" || a == "--attr") {
      auto v = next();
      if (!v) return usage(a + " needs a value");
      if (auto rc = takeUserValue(a, *v, o)) return rc;
    } else {
      return usage("unknown argument '" + a + "'");
    }
  }
  return std::nullopt;
}

// Checks what the request needs and completes it; an exit code when something is missing.
std::optional<int> checkOptions(Options& o) {
  if (!o.user.user) return usage("--user is required");
  if (o.config.pkcs12File.empty() && (o.config.certFile.empty() || o.config.keyFile.empty()))
    return usage("a client certificate is required: --p12 FILE, or --cert FILE and --key FILE");
  for (const std::string* f : {&o.config.pkcs12File, &o.config.certFile, &o.config.keyFile, &o.config.caFile}) {
    if (!f->empty() && !readable(*f)) return usage("cannot read '" + *f + "'");
  }
  if (!o.attrs.empty()) o.user.syncAttributes = o.attrs;
  return std::nullopt;
}

// Log records go to standard error: every level with --debug, errors only otherwise.
void addStderrLog(asx::LogDispatcher& log, bool debug) {
  struct Stderr : asx::Log {
    void send(int32_t lvl, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
      std::cerr << "[" << lvl << "] " << m << "\n";
    }
  };
  auto target = std::make_unique<Stderr>();
  target->level = debug ? 7 : 1;
  log.addTarget(std::move(target));
}

// Events of the service: 3 asks for a code (answered "0;" + code; "1;"
// when none was entered), 1 announces a push (no answer), 2 wants a FIDO2
// security key, which this tool cannot drive (answered as a client error).
// The handler refers to code, which must outlive it.
asx::SyncClientEventCallback eventHandler(const std::optional<std::string>& code) {
  return [&code](uint32_t eventId, const std::string&) -> std::optional<std::string> {
    if (eventId == 1) {
      std::cerr << "quorin-logon: confirm the logon in the authenticator app\n";
      return std::nullopt;
    }
    if (eventId == 2) return std::string("rc=1");
    std::optional<std::string> entered = code ? code : askTerminal("One-time code");
    if (!entered || entered->empty()) return std::string("1;");
    return "0;" + *entered;
  };
}

// Adds the verdict, the user's data and the domains' answers of a reply to out.
void addReply(const asx::SyncClientResponse& r, nlohmann::ordered_json& out) {
  using namespace asx;
  out["authStatus"] = r.authStatus;
  const auto name = statusAuthName(static_cast<int32_t>(r.authStatus));
  out["authStatusName"] = name ? std::string(*name) : std::to_string(r.authStatus);
  out["message"] = r.authMessage;
  out["policyValue"] = r.authPolicyValue;
  if (r.userData) {
    const auto& u = *r.userData;
    out["user"] = u.returnedUser.value_or("");
    out["givenName"] = u.givenName.value_or("");
    out["surname"] = u.surname.value_or("");
    out["groups"] = u.groups;
    out["syncAttributes"] = u.syncAttributes.value_or(std::vector<std::string>{});
  }
  nlohmann::ordered_json domains = nlohmann::ordered_json::array();
  for (const auto& d : r.domains) {
    domains.push_back({{"domainName", d.domainName},
                       {"domainServer", d.domainServer},
                       {"response", DomainResponseToken::responseCodeText(d.responseFlags)},
                       {"action", DomainResponseToken::actionCodeText(d.actionFlags)}});
  }
  out["domains"] = domains;
}

// Prints the outcome of the exchange as one JSON line and returns the exit code.
int printOutcome(int32_t rc, const asx::SyncClientResponse& r, const asx::SyncClientRequestConfig& config) {
  nlohmann::ordered_json out;
  out["status"] = r.status;
  out["statusText"] = asx::ProxyResponseToken::syncStatusText(static_cast<int32_t>(r.status));
  if (rc != 0) {
    // No reply was read: there is no verdict to show, only the failed exchange.
    std::cout << out.dump() << std::endl;
    std::cerr << "quorin-logon: the exchange with " << config.host << ":" << config.port
              << " failed (run with --debug for details)\n";
    return 2;
  }
  addReply(r, out);
  std::cout << out.dump() << std::endl;
  // A reply that still asks for a second factor is no complete logon.
  const bool authOk = r.authStatus == 0 || r.authStatus == 32 || r.authStatus == 33;
  return r.status == 0 && authOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace asx;
  Options o;
  o.config.host = "127.0.0.1";
  if (auto rc = parseArguments(argc, argv, o)) return *rc;
  if (auto rc = checkOptions(o)) return *rc;

  LogDispatcher log;
  addStderrLog(log, o.debug);
  const SyncClientEventCallback onEvent = eventHandler(o.code);
  SyncClientResponse r;
  const int32_t rc = SyncClient::sendSyncPacket(log, o.config, o.user, r, o.debug, std::nullopt, "", onEvent);
  return printOutcome(rc, r, o.config);
}
