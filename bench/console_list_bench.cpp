// The console's user list against ldapsearch over 10,000 users of a private
// slapd: each round times ldapsearch reading the same entries with the same
// attributes over the same kind of connection (plain LDAP to 127.0.0.1; its
// LDIF to /dev/null, the process started directly, without a shell), then
// one listUsers call of the console logic with the JSON text of its answer,
// as the console serves it (kept directory connection, rows made as the
// entries arrive), in alternation, so that a loaded machine weighs on both
// sides alike. Prints the medians, their ratio (target: at most 1.5) and the
// load average. Needs slapd; runs from the build tree (build/bench).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bench/BenchHome.h"
#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/accounts/AccountLists.h"
#include "webconsole/directory/UMLDAP.h"
#include "webconsole/mgmt/WebMgmtLogic.h"

namespace {

using namespace asx;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10000;
constexpr int kRounds = 9;
constexpr const char* kBranch = "ou=bench,dc=example,dc=com";

// 10,000 users with account-management values, and two configuration groups of 1,000 members.
std::string benchLdif() {
  std::string ldif = std::string("dn: ") + kBranch + "\nobjectClass: organizationalUnit\nou: bench\n\n";
  char buf[512];
  for (int i = 0; i < kUsers; ++i) {
    std::snprintf(buf, sizeof buf,
                  "dn: uid=user%05d,%s\nobjectClass: inetOrgPerson\nuid: user%05d\ncn: User %05d\nsn: %05d\n"
                  "description: VAM1:A%d:Muser%05d;totp;6;SHA1;30;0;SECRET,L;20260101000000;:S1/0/0/;20260101000000;APX\n\n",
                  i, kBranch, i, i, i, i % 2, i);
    ldif += buf;
  }
  for (int g = 0; g < 2; ++g) {
    ldif += "dn: cn=cfg" + std::to_string(g) + "," + kBranch + "\nobjectClass: groupOfNames\ncn: cfg" +
            std::to_string(g) + "\ndescription: VAM1:MFAType=totp;MFARequired=3;MFAUpdate=0;ASPwd=1\n";
    for (int i = g * 1000; i < (g + 1) * 1000; ++i) {
      std::snprintf(buf, sizeof buf, "member: uid=user%05d,%s\n", i, kBranch);
      ldif += buf;
    }
    ldif += "\n";
  }
  return ldif;
}

// Runs argv with its output to /dev/null and waits for it; false when it failed.
bool runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main() {
  bench::BenchHome home;
  std::ofstream(home.dir + "/bench.ldif") << benchLdif();
  const std::string url = "ldap://127.0.0.1:" + std::to_string(home.ldapPort);
  bench::runCapture("ldapadd -x -H " + url + " -D cn=admin,dc=example,dc=com -w adminpw -f " + home.dir +
                    "/bench.ldif >/dev/null");

  LogDispatcher log;
  webconsole::MgmtSettings m;
  m.sessionCacheFile = home.dir + "/db/sessions.db";
  webconsole::WebMgmtLogic mgmt(log, m);
  webconsole::DirectorySettings d;
  d.ldapServer = "127.0.0.1";
  d.port = static_cast<uint32_t>(home.ldapPort);
  d.baseDN = kBranch;
  d.systemUserDN = "cn=admin,dc=example,dc=com";
  d.systemUserPassword = "adminpw";
  d.userObjectClass = "inetOrgPerson";
  d.groupTypes = 0x1;
  d.accountMgmtSource = 2;
  d.accountMgmtAttribute = "description";
  d.accountMgmtConfigAttribute = "description";
  auto dir = std::make_shared<webconsole::UMLDAP>(d, log);
  dir->connect();
  mgmt.setDirectory(dir);
  webconsole::AccountContext c;
  c.log = &log;
  c.mgmt = &mgmt;
  c.settings.accountMgmtSource = 2;
  c.settings.enableMFA = 0x1;
  c.baseUrl = [] { return std::string("http://127.0.0.1:5002"); };
  webconsole::AccountLists lists(c);
  webapi::ListUsersRequest request;
  request.sessionID = mgmt.sessions().add("bench")->sessionID;

  // The same search as the console's: filter, base, scope and attributes.
  const std::vector<std::string> search = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", url, "-D",
                                           "cn=admin,dc=example,dc=com", "-w", "adminpw", "-b", kBranch,
                                           "(objectclass=inetOrgPerson)", "uid", "objectguid", "samaccountname", "cn",
                                           "objectClass", "description"};
  const std::string loadBefore = loadAverage();
  std::vector<double> ldapsearch, listUsers;
  size_t answered = 0, bytes = 0;
  for (int round = 0; round < kRounds + 1; ++round) {
    const auto t0 = Clock::now();
    if (!runQuietly(search)) {
      std::fprintf(stderr, "ldapsearch failed\n");
      return 1;
    }
    const auto t1 = Clock::now();
    const auto answer = lists.listUsers(request);
    const std::string text = webapi::TalvexJsonSerializerContext::writeAnswer(*answer, json::Naming::Http);
    const auto t2 = Clock::now();
    const auto* users = dynamic_cast<const webapi::ListUsersResponse*>(answer.get());
    if (!users) {
      std::fprintf(stderr, "listUsers failed: %s\n", answer->errorMessage.value_or("").c_str());
      return 1;
    }
    answered = users->users->size();
    bytes = text.size();
    if (round == 0) continue;  // warm-up: caches of slapd and of this process
    ldapsearch.push_back(seconds(t0, t1));
    listUsers.push_back(seconds(t1, t2));
  }
  // Where the time goes, once more after the rounds: the search alone
  // (entries collected, then used), handed on as they arrive, and the
  // listing's steps.
  const auto r0 = Clock::now();
  const auto entries = dir->makeRequest(webconsole::UMLDAP::SearchRequest{
      kBranch, "(objectclass=inetOrgPerson)", {"uid", "objectguid", "samaccountname", "cn", "objectClass", "description"}});
  const auto s0 = Clock::now();
  size_t streamed = 0;
  dir->forEachUser([] {}, [&](webconsole::UMUser&&) { ++streamed; });
  const auto s1 = Clock::now();
  const auto groups = dir->getGroups();
  const auto s2 = Clock::now();
  bool hasQOTP = false;
  const auto rows = lists.listUsersInt(std::nullopt, "", false, hasQOTP);
  const auto s3 = Clock::now();
  const auto answer = lists.listUsers(request);
  const auto s4 = Clock::now();
  const std::string text = webapi::TalvexJsonSerializerContext::writeAnswer(*answer, json::Naming::Http);
  const auto s5 = Clock::now();
  std::printf("steps: the search alone %.1f ms (%zu entries), its users as they arrive %.1f ms (%zu), getGroups %.1f ms "
              "(%zu), listUsersInt %.1f ms (%zu), listUsers %.1f ms, JSON %.1f ms\n",
              seconds(r0, s0) * 1000, entries.size(), seconds(s0, s1) * 1000, streamed, seconds(s1, s2) * 1000,
              groups.size(), seconds(s2, s3) * 1000, rows.size(), seconds(s3, s4) * 1000, seconds(s4, s5) * 1000);
  const double a = median(ldapsearch), b = median(listUsers);
  std::printf("users listed: %zu (answer %zu bytes), rounds: %d, load average before %s, after %s\n", answered, bytes,
              kRounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("ldapsearch median: %.1f ms\nlistUsers median:  %.1f ms\nratio listUsers/ldapsearch: %.2f (target <= 1.5)\n",
              a * 1000, b * 1000, b / a);
  for (int i = 0; i < kRounds; ++i)
    std::printf("  round %d: ldapsearch %.1f ms, listUsers %.1f ms\n", i + 1, ldapsearch[i] * 1000, listUsers[i] * 1000);
  return answered == static_cast<size_t>(kUsers) && b / a <= 1.5 ? 0 : 2;
}
