#include "tests/support/LimitedQuorin.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "tests/support/ConfigText.h"
#include "tests/support/TestPki.h"

namespace asx::test {

namespace {

// The client's error lines.
struct Errors : Log {
  std::string text;
  Errors() { level = 1; }
  void send(int32_t, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    text += m + "; ";
  }
};

}  // namespace

LimitedQuorin::LimitedQuorin(const Slapd& d, const LimitedQuorinOptions& o) {
  const TestPki& pki = TestPki::shared();
  std::filesystem::create_directories(dir.file("conf"));
  std::filesystem::create_directories(dir.file("db"));
  const std::string p = "ASXProfile 501";
  const std::string rcv = o.rcvTimeoutSeconds ? "\nrcvTimeout=" + std::to_string(o.rcvTimeoutSeconds) : "";
  writeFile(dir.file("conf/asxprofiles.conf"),
            configText({{p, ""},
                        {p + "\\Log", "logLevel=0x3\n"},
                        {p + "\\AmbrelProxy", "listenerPort=" + std::to_string(port) + rcv + "\ntlsPkcs12Name=\"" +
                                                  pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() +
                                                  "\"\ntlsCAFile=\"" + pki.caPem() + "\"\n"},
                        {p + "\\LogonPolicy", "enableMFA=0x0\n"},
                        {p + "\\LDAP\\Servers\\127.0.0.1",
                         "port=" + std::to_string(d.port()) + "\nbaseDN=\"" + Slapd::kBase +
                             "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n"}}));
  const std::string exe = o.executable.empty() ? binaryDir() + "/quorin/Quorin" : o.executable;
  const std::string lim = std::to_string(o.fileLimit);
  quorin = std::make_unique<ChildProcess>(std::vector<std::string>{"prlimit", "--nofile=" + lim + ":" + lim, "--", exe},
                                          std::vector<std::string>{"ASX70_ROOT=" + dir.path()}, dir.file("out.txt"));
  for (int i = 0; i < 200 && !(ready_ = logon().empty()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

LimitedQuorin::~LimitedQuorin() { quorin->signal(SIGTERM); }

std::string LimitedQuorin::logon(double* millis) const {
  const TestPki& pki = TestPki::shared();
  SyncClientRequestConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.pkcs12File = pki.clientP12();
  c.pkcs12Password = pki.password();
  c.ioTimeoutMs = 10000;
  SyncClientUserData u;
  u.user = "alice";
  u.password = Slapd::kUserPassword;
  SyncClientResponse r;
  LogDispatcher log;
  auto errors = std::make_unique<Errors>();
  const Errors* e = errors.get();
  log.addTarget(std::move(errors));
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = SyncClient::sendSyncPacket(log, c, u, r, false, std::nullopt, "", {}) == 0 && r.status == 0 &&
                  r.authStatus == 0;
  if (millis) *millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (ok) return "";
  return "status " + std::to_string(r.status) + "/" + std::to_string(r.authStatus) + " " + e->text;
}

}  // namespace asx::test
