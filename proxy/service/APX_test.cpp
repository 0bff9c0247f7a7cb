/*
 * Starts and stops the APX service inside the test process against throwaway folders and checks
 * what it leaves behind: the last-error file, the log, the calls on its gateways and its cloud
 * keys. The order is fixed, because startup reads its configuration from the folder named by
 * ASX70_ROOT: folder and files first, then the APX object, startup, the checks and the shutdown.
 * The gateways are recording doubles that append to one shared list, so the order of calls between
 * them can be compared as well.
 */
#include "proxy/service/APX.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "common/config/ConfigHelper.h"
#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestPki;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The closing bracket is left off on purpose: the same text serves as the profile's own section,
// with "]" appended, and as the start of its child sections, such as "\\Log]".
const std::string kProfile = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";

// A working folder with the listener on a free port; extra keys for the
// AmbrelProxy and LogonPolicy nodes.
struct Folder {
  // Must stay the first member: root is initialised from its path, and members are initialised in
  // order of declaration.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  int port = test::freeTcpPort();
  // Extra keys are pasted in as raw text right behind the fixed AmbrelProxy keys, so they land in
  // that section. Each key needs its own newline at the end, or the next section header would run
  // into it.
  explicit Folder(const std::string& proxyKeys, const std::string& policyKeys = "") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n" + kProfile + "]\n\n" + kProfile + "\\Log]\n\nlogLevel=0x7\n\n" +
                       kProfile + "\\AmbrelProxy]\n\nlistenerPort=" + std::to_string(port) + "\ntlsPkcs12Name=\"" +
                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\n" + proxyKeys;
    // Without policy keys the section is left out altogether, not written empty.
    if (!policyKeys.empty()) conf += "\n" + kProfile + "\\LogonPolicy]\n\n" + policyKeys;
    test::writeFile(dir.file("conf/asxprofiles.conf"), conf);
    // Seeds a stale error. An empty last error after startup then proves that startup cleared the
    // file, not merely that nothing was written.
    test::writeFile(dir.file(APX::kLastErrorFile), "old failure");
  }
  std::string log() const { return test::readFile(dir.file("log/NaxAPX.log")); }
  std::string lastError() const { return test::readFile(dir.file(APX::kLastErrorFile)); }
};

APX::Options options(GatewayModule* ldap = nullptr, GatewayModule* radius = nullptr) {
  APX::Options o;
  o.handleSignals = false;
  o.listenerWaitMs = 200;
  o.shutdownWaitMs = 0;
  o.ldapGateway = ldap;
  o.radiusGateway = radius;
  return o;
}

// Also used after a failed startup and with the listener disabled, hence the null check. Shutdown
// comes before join, so that the thread has been told to end before it is waited for.
void stop(APX& apx) {
  apx.shutdown();
  if (apx.listener()) apx.listener()->join();
}

// A gateway that notes each call and what the service had done by then.
struct RecordingGateway : GatewayModule {
  // Folder and list are held by reference and must outlive the gateway. Two gateways given the
  // same list show their calls in one sequence.
  std::string name;
  const Folder& folder;
  std::vector<std::string>& events;
  RecordingGateway(std::string n, const Folder& f, std::vector<std::string>& e)
      : name(std::move(n)), folder(f), events(e) {}
  // Reads both files afresh at the moment of the call, so the text captures how far startup had
  // got by then.
  std::string state() const {
    const bool succeeded = folder.log().find("Startup succeeded") != std::string::npos;
    return std::string(succeeded ? " after" : " before") + " \"Startup succeeded\", last error '" +
           folder.lastError() + "'";
  }
  void startup(DataNode&) override { events.push_back(name + " startup" + state()); }
  void shutdown(const LogDispatcher&) override { events.push_back(name + " shutdown"); }
  void writeLastError(const std::string& text) override { events.push_back(name + " writeLastError '" + text + "'"); }
};

// An enabled gateway is started once success is logged and the last error is cleared; a disabled
// one only has its last error emptied. LDAP comes before RADIUS in both roles.
TEST(APXStartup, GatewaysStartLastAndInOrder) {
  const std::string after = " after \"Startup succeeded\", last error ''";
  struct Case {
    const char* name;
    std::string proxyKeys;
    std::vector<std::string> events;
  } cases[] = {
      {"both enabled", "enableLDAPGatewayListener=0x1\nenableRADIUSGatewayListener=0x1\n",
       {"ldap startup" + after, "radius startup" + after}},
      {"LDAP only", "enableLDAPGatewayListener=0x1\nenableRADIUSGatewayListener=0x0\n",
       {"ldap startup" + after, "radius writeLastError ''"}},
      {"RADIUS only, no listener",
       "enableAmbrelProxyListener=0x0\nenableLDAPGatewayListener=0x0\nenableRADIUSGatewayListener=0x1\n",
       {"ldap writeLastError ''", "radius startup" + after}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the "Startup succeeded" of an earlier case out of the log
    // that state() searches.
    Folder f(c.proxyKeys);
    std::vector<std::string> events;
    RecordingGateway ldap("ldap", f, events), radius("radius", f, events);
    // Declared after the gateways and the list, so it is destroyed before the objects it points
    // to.
    APX apx(options(&ldap, &radius));
    ASSERT_TRUE(apx.startup()) << c.name << ": " << f.lastError();
    // Compared before stop(), since a shutdown call on a gateway would add further events.
    EXPECT_EQ(events, c.events) << c.name;
    stop(apx);
  }
}

TEST(APXStartup, AFailedServiceStartsNoGateway) {
  // Occupies a port for the whole test. The zeroed address asks for port 0, so the system picks a
  // free one, and the socket stays open until the loop is done.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(busy, 1);
  // getsockname overwrites the address with the port really chosen, in network byte order; ntohs
  // turns it back when it is written to the configuration.
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string gateways = "enableLDAPGatewayListener=0x1\nenableRADIUSGatewayListener=0x0\n";
  struct Case {
    const char* name;
    std::string proxyKeys;
    const char* lastError;
  } cases[] = {
      {"listener port taken", gateways, "Startup failed: Cannot bind port "},
      {"Active Directory mode", gateways + "enableProxyLogon=0x3\n",
       "Startup failed: Active Directory authentication mode can only be enabled on Windows!"},
  };
  for (const auto& c : cases) {
    Folder f(c.proxyKeys);
    // Folder has already written a free port of its own, so this case swaps it in the file before
    // startup reads it. If the key were not found, replace would throw on the npos position. The
    // other case keeps the free port and fails on its logon mode alone.
    if (std::string(c.name) == "listener port taken") {
      std::string conf = test::readFile(f.dir.file("conf/asxprofiles.conf"));
      const std::string from = "listenerPort=" + std::to_string(f.port);
      conf.replace(conf.find(from), from.size(), "listenerPort=" + std::to_string(ntohs(a.sin_port)));
      test::writeFile(f.dir.file("conf/asxprofiles.conf"), conf);
    }
    std::vector<std::string> events;
    RecordingGateway ldap("ldap", f, events), radius("radius", f, events);
    APX apx(options(&ldap, &radius));
    EXPECT_FALSE(apx.startup()) << c.name;
    EXPECT_THAT(f.lastError(), ::testing::StartsWith(c.lastError)) << c.name;
    // The list must be empty, so not even the disabled RADIUS gateway has its last error touched
    // when startup fails.
    EXPECT_TRUE(events.empty()) << c.name << ": " << ::testing::PrintToString(events);
    stop(apx);
  }
  ::close(busy);
}

// With no wait at all the flag is read before the thread can have run: a
// listener still on its way is waited for, not taken as failed.
TEST(APXStartup, AListenerStillOnItsWayIsWaitedFor) {
  Folder f("");
  APX::Options o = options();
  o.listenerWaitMs = 0;
  APX apx(o);
  ASSERT_TRUE(apx.startup()) << f.lastError();
  ASSERT_NE(apx.listener(), nullptr);
  EXPECT_TRUE(apx.listener()->started());
  EXPECT_EQ(f.lastError(), "");
  stop(apx);
}

TEST(APXStartup, PairedCloudKeyIsImported) {
  LogDispatcher quiet;
  WebServiceEC paired(quiet);
  paired.GenerateKeys();
  const std::string stored = paired.ExportKeys();
  // A port picked as free and left without a server, so that the connection attempt fails.
  const int nobody = test::freeTcpPort();
  const std::string service = "MFAWebServiceAddress=\"127.0.0.1:" + std::to_string(nobody) +
                              "\"\nOTPWebServiceDomainName=\"example.org\"\nOTPWebServiceDomainUUID=\"uuid-1\"\n";
  // The key may be stored encrypted with a marker or as plain text; both forms must import to the
  // same key pair.
  for (const std::string& value : {ConfigHelper::EncryptWithMarker(stored), stored}) {
    Folder f("enableAmbrelProxyListener=0x0\n", "enableMFA=0x4\nMFAWebServiceKey=\"" + value + "\"\n" + service);
    APX apx(options());
    ASSERT_TRUE(apx.startup()) << f.lastError();
    ASSERT_TRUE(apx.cloudKeys());
    EXPECT_EQ(apx.cloudKeys()->ExportKeys(), stored) << "the paired key, not the one generated first";
    EXPECT_EQ(apx.cloudKeys()->GetPublicKeyBase32(), paired.GetPublicKeyBase32());
    EXPECT_TRUE(apx.cloudClient()) << "a paired installation has its cloud client";
    const std::string log = f.log();
    EXPECT_THAT(log, HasSubstr("Web service key imported."));
    EXPECT_THAT(log, HasSubstr("Connecting to OTP web service '127.0.0.1:" + std::to_string(nobody) +
                               "' for domain 'example.org' [UUID: uuid-1]"));
    EXPECT_THAT(log, HasSubstr("Web service communication failed, will retry on next sync request ("))
        << "nobody answers on that port; the start goes on";
    // The exported key must not show up in the log, whichever form it was stored in.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(stored)));
    stop(apx);
  }
  {
    // Not paired: a key pair of its own, no client.
    Folder f("enableAmbrelProxyListener=0x0\n", "enableMFA=0x4\n");
    APX apx(options());
    ASSERT_TRUE(apx.startup()) << f.lastError();
    ASSERT_TRUE(apx.cloudKeys());
    EXPECT_NE(apx.cloudKeys()->ExportKeys(), stored);
    EXPECT_FALSE(apx.cloudClient());
    EXPECT_THAT(f.log(), HasSubstr("Web service is not registered yet. QOTP will not work."));
    stop(apx);
  }
  {
    // A stored key that cannot be loaded fails the start.
    Folder f("enableAmbrelProxyListener=0x0\n", "enableMFA=0x4\nMFAWebServiceKey=\"bm90IGEga2V5\"\n" + service);
    APX apx(options());
    EXPECT_FALSE(apx.startup());
    EXPECT_THAT(f.lastError(), ::testing::StartsWith("Startup failed: "));
    stop(apx);
  }
}

// A service without listener in a folder of its own; the log file shows its start.
std::string startAndReadLog(int keyFileMode) {
  test::TempDir dir;
  test::ScopedEnv root("ASX70_ROOT", dir.path());
  std::filesystem::create_directories(dir.file("conf"));
  std::filesystem::create_directories(dir.file("db"));
  // Written by hand with the listener disabled, so there is no thread to join after shutdown.
  test::writeFile(dir.file("conf/asxprofiles.conf"),
                  "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                  "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=0x1\n\n"
                  "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\nenableAmbrelProxyListener=0x0\n");
  test::writeFile(dir.file("conf/keys.conf"), "configValueKey=Xe4;Rb8(Hn2~Vd6)Lt1^Cz9<Fw3}Jk7\n");
  ::chmod(dir.file("conf/keys.conf").c_str(), static_cast<mode_t>(keyFileMode));
  APX::Options o;
  o.handleSignals = false;
  o.shutdownWaitMs = 0;
  APX apx(o);
  // EXPECT is needed here, since the fatal ASSERT macros only compile in functions that return
  // void.
  EXPECT_TRUE(apx.startup()) << test::readFile(dir.file("APXLastError.txt"));
  apx.shutdown();
  // The text is read into the return value before the temporary folder goes out of scope.
  return test::readFile(dir.file("log/NaxAPX.log"));
}

// Mode 0644 lets group and others read the file and must be reported with that mode; 0600 leaves
// it to the owner, and then the log must not mention the file at all. The pattern accepts any
// number after "run:".
TEST(APX, StartReportsAKeyFileThatOthersMayRead) {
  const std::string exposed = startAndReadLog(0644);
  EXPECT_THAT(exposed, ::testing::ContainsRegex("<1:APX\\.run:[0-9]+:C0> +The key file 'conf/keys.conf' can be read "
                                                "by other users \\(mode 0644\\)"));
  EXPECT_THAT(startAndReadLog(0600), ::testing::Not(HasSubstr("keys.conf")));
}

}  // namespace
}  // namespace asx
