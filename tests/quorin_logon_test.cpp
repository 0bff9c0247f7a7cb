// The quorin-logon command-line client against a running Quorin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;

std::string tool() { return binaryDir() + "/tools/quorin-logon"; }

// The JSON line of the tool's output (its error lines come on the same stream here).
nlohmann::json reply(const std::string& out) {
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line[0] == '{') return nlohmann::json::parse(line);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return nlohmann::json();
}

TEST(QuorinLogonTool, BadArgumentsAndFiles) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "--user is required"},
      {{"--user", "a"}, "a client certificate is required"},
      {{"--user", "a", "--p12", "/no/such.p12"}, "cannot read '/no/such.p12'"},
      {{"--user", "a", "--p12", "/etc/hostname", "--port", "70000"}, "bad port '70000'"},
      {{"--user", "a", "--attr", "novalue"}, "--attr wants name=value"},
      {{"--bogus"}, "unknown argument '--bogus'"},
  };
  for (auto c : cases) {
    c.args.insert(c.args.begin(), tool());
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_THAT(r.out, HasSubstr(c.message));
  }
}

TEST(QuorinLogonTool, UnreachableServiceIsAFailedExchange) {
  const TestPki& pki = TestPki::shared();
  RunResult r = run({tool(), "--port", std::to_string(freeTcpPort()), "--p12", pki.clientP12(), "--p12-password",
                     pki.password(), "--user", "alice", "--password", "x"});
  EXPECT_EQ(r.exitCode, 2);
  const auto json = reply(r.out);
  EXPECT_EQ(json["status"], 20);
  EXPECT_EQ(json["statusText"], "ERROR COMMUNICATION");
  // No reply, so no verdict: nothing that could read as a success.
  for (const char* absent : {"authStatus", "authStatusName", "message", "policyValue", "user", "groups"})
    EXPECT_FALSE(json.contains(absent)) << absent << ": " << json.dump();
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("SUCCESS")));
}

TEST(QuorinLogonTool, PrintsTheVerdictOfARunningService) {
  const TestPki& pki = TestPki::shared();
  TempDir dir;
  const int port = freeTcpPort();
  std::filesystem::create_directories(dir.file("conf"));
  writeFile(dir.file("conf/asxprofiles.conf"),
            "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=0x7\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\nlistenerPort=" +
                std::to_string(port) + "\ntlsPkcs12Name=\"" + pki.serverP12() + "\"\ntlsPkcs12Password=\"" +
                pki.password() + "\"\ntlsCAFile=\"" + pki.caPem() + "\"\n");
  ChildProcess q({binaryDir() + "/quorin/Quorin"}, {"ASX70_ROOT=" + dir.path()}, dir.file("out.txt"));
  ASSERT_TRUE(waitForText(dir.file("log/NaxAPX.log"), "Startup succeeded")) << q.output();
  // No directory server is configured: the service answers, and refuses the logon.
  RunResult r = run({tool(), "--port", std::to_string(port), "--cert", pki.clientPem(), "--key", pki.clientKey(),
                     "--ca", pki.caPem(), "--user", "alice", "--password", "Passw0rd!", "--attr", "mail=a@b"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const auto json = reply(r.out);
  EXPECT_EQ(json["status"], 19);
  EXPECT_EQ(json["statusText"], "ERROR AUTHENTICATION");
  EXPECT_TRUE(json.contains("authStatusName"));
  EXPECT_EQ(json["user"], "ALICE");
  EXPECT_TRUE(json["groups"].is_array());
  EXPECT_TRUE(json["domains"].is_array());
}

}  // namespace
}  // namespace asx::test
