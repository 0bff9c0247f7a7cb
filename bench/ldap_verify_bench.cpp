// The directory verification alone (APXLDAPVerify, in process) against a
// private slapd: verified logons per second with a new pair of connections
// per request (pool 0) and with the connections kept between requests
// (pool 1), for two directory settings:
//   user    bind, then the attribute and group reads as the user
//   system  the user found by the system user, bind, reads as the system user
// Needs slapd; runs from the build tree (build/bench).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/log/Log.h"
#include "common/util/TTLTimer.h"
#include "proxy/config/APXConfig.h"
#include "proxy/verify/APXLDAPVerify.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/directory/LDAPConnectionPool.h"
#include "proxy/request/QLCSessionInfo.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace asx;
namespace fs = std::filesystem;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";

// A file that can't be opened gives an empty string, not an error; the destructor relies on this
// when there is no pid file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One instance serves all benchmark threads. Index 0 of configs and pools is the user setting and
// index 1 the system setting, the same numbers as range(0).
struct Environment {
  std::string dir;
  std::string source = fs::path(__FILE__).parent_path().parent_path().string();
  // Member initialisers run before the constructor body, so both ports are known when the slapd
  // command line and the configurations are built.
  int ldapPort = test::freeTcpPort(), ldapsPort = test::freeTcpPort();
  LogDispatcher log;
  APXConfigMap configs[2];  // user, system
  // A pool for each setting, so that connections kept by the user runs are not handed to the
  // system runs.
  std::shared_ptr<LDAPConnectionPool> pools[2] = {std::make_shared<LDAPConnectionPool>(),
                                                  std::make_shared<LDAPConnectionPool>()};

  Environment() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/asx70-vbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string cmd = source + "/tests/support/start-slapd.sh " + dir + "/ldap " + std::to_string(ldapPort) +
                            " " + std::to_string(ldapsPort) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("slapd did not start");
    const std::string p = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
    const std::string servers[2] = {
        "", "searchForUser=0x1\nsystemUserDN=\"cn=admin,dc=example,dc=com\"\nsystemUserPassword=\"adminpw\"\n"};
    // Each pass writes its own root directory and points ASX70_ROOT at it just before readConfigs,
    // which gives two configurations in one process.
    for (int i = 0; i < 2; ++i) {
      const std::string root = dir + "/root" + std::to_string(i);
      fs::create_directories(root + "/conf");
      std::ofstream conf(root + "/conf/asxprofiles.conf");
      // The server section comes last because servers[i] is appended to it: nothing for user, the
      // system user's keys for system.
      conf << "[HKLM\\SOFTWARE\\Pellarin]\n\n" << p << "]\n\n" << p << "\\Log]\n\nlogLevel=0x1\n\n"
           << p << "\\LDAP]\n\n" << p << "\\LDAP\\Servers]\n\n" << p << "\\LDAP\\Servers\\127.0.0.1]\n\nport="
           << ldapPort
           << "\nbaseDN=\"dc=example,dc=com\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n"
           << servers[i];
      // Flushes the text to disk before readConfigs below.
      conf.close();
      ::setenv("ASX70_ROOT", root.c_str(), 1);
      std::shared_ptr<DataNode> tree;
      configs[i] = APXConfig::readConfigs(log, tree);
    }
    ::unsetenv("ASX70_ROOT");
  }

  ~Environment() {
    // The pools are let go while slapd still runs, before it gets SIGTERM.
    pools[0].reset();
    pools[1].reset();
    const std::string pid = slurp(dir + "/ldap/slapd.pid");
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGTERM);
    // Waits up to 50 x 20 ms = 1 s for slapd to remove its pid file, so that the directory is not
    // deleted under a running server.
    for (int i = 0; i < 50 && fs::exists(dir + "/ldap/slapd.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With an error_code, remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Environment& env() {
  // Built on the first call; other benchmark threads arriving meanwhile wait until slapd is up and
  // both configurations are read.
  static Environment e;
  return e;
}

// range(0): 0 user, 1 system; range(1): 0 new connections, 1 kept ones.
void BM_Verify(benchmark::State& state) {
  // Called ahead of the timed loop, so starting slapd is not measured.
  Environment& e = env();
  const APXConfig& c = *e.configs[state.range(0)].at(APXConfig::kDefaultProfile);
  ASXVariableManager vars(c.configVariables(), c.configProfileForwarding(), e.log, ASXVariable::SourceType::Proxy);
  QLCSessionInfo session;
  session.variableManager = &vars;
  APXLDAPVerify::Context context;
  if (state.range(1) != 0) context.pool = e.pools[state.range(0)];
  // Threads start at different users: thread 0 with alice, 1 with grace, 2 with henry, 3 with
  // alice again.
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    // The session is reused, so its inputs are set anew each time and the previous user's DN is
    // cleared.
    session.ldapAction = LDAP_ACTION::AUTHENTICATE | LDAP_ACTION::USER_INFO | LDAP_ACTION::GROUPS_INFO;
    session.authUser = kUsers[i++ % 3];
    session.authPassword = session.authPasswordWithoutOTP = kPassword;
    session.logonUserDN.clear();
    session.userAttributesRequest = vars.getLDAPUserAttributeRequest();
    session.groupAttributesRequest = vars.getLDAPGroupAttributeRequest();
    APXLDAPVerify v(c, c, session, e.log, context);
    v.userAuthenticate(TTLTimer(20000));
    if (v.getLDAPReturnCode().code != CLDAPReturnCode::SUCCESS) {
      state.SkipWithError("a logon failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Two settings by two pool modes by three thread counts make 12 runs. Wall-clock time is used
// because much of a logon is spent waiting for slapd, which this process's CPU time would leave
// out.
BENCHMARK(BM_Verify)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"system", "pool"})
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
