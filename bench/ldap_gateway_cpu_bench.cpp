// The standalone LDAP gateway's own CPU per client, without the network, the
// listener and the proxy service (its reply is given):
//   BM_BuildDirectory     the per-connection directory of a proxy reply
//                         (the user and two groups, LDAPUtil::buildLDAPTree)
//   BM_BindSearchUnbind   one connection object over a socket pair: bind of
//                         alice (verified by the given reply), a search of her
//                         entry with memberOf, unbind, then the end of input
//                         and the object's destruction
// No directory and no second side: a component figure without a goal of its
// own (the gateway's goals are ldap_standalone_bench's). The load average is
// printed at the start and the end, since the machine may be shared.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "bench/BenchHome.h"
#include "common/ber/LdapCaptures.h"
#include "ldapgw/LDAPServerConnection.h"
#include "ldapgw/LDAPUtil.h"
#include "ldapgw/ServerStandalone.h"

namespace {

using namespace asx;

constexpr const char* kAliceDN = "uid=alice,ou=people,dc=example,dc=com";
const std::vector<std::string> kGroups{"cn=admins,ou=groups,dc=example,dc=com", "cn=staff,ou=groups,dc=example,dc=com"};

// What libldap sends for a subtree search of (uid=alice) under
// dc=example,dc=com asking for memberOf.
constexpr std::string_view kSearchAliceMemberOf =
    "3041020102633c041164633d6578616d706c652c64633d636f6d0a01020a0100020100020100010100a30c0403756964"
    "0405616c696365300a04086d656d6265724f66";

std::vector<std::string> replyVariables() {
  std::vector<std::string> v{std::string("__DN__=") + kAliceDN};
  for (const std::string& g : kGroups) v.push_back("__GROUPDN__=" + g);
  return v;
}

void BM_BuildDirectory(benchmark::State& state) {
  std::vector<std::string> dns{kAliceDN};
  dns.insert(dns.end(), kGroups.begin(), kGroups.end());
  const std::vector<std::string> variables = replyVariables();
  for (auto _ : state) benchmark::DoNotOptimize(LDAPUtil::buildLDAPTree(dns, variables));
}

int32_t aliceReply(const SyncClientUserData&, SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
  r.status = 0;
  r.userData = SyncClientUserData{};
  r.userData->returnedUser = "alice";
  r.userData->syncAttributes = replyVariables();
  return 0;
}

void BM_BindSearchUnbind(benchmark::State& state) {
  auto config = std::make_shared<NaxLGW::Config>();
  config->baseDN = "dc=example,dc=com";
  const std::shared_ptr<const NaxLGW::Config> cfg = config;
  auto log = std::make_shared<const LogDispatcher>();
  std::vector<uint8_t> requests = ldapcapture::bytes(ldapcapture::kBindRequest);
  for (std::string_view m : {kSearchAliceMemberOf, ldapcapture::kUnbindRequest}) {
    const std::vector<uint8_t> b = ldapcapture::bytes(m);
    requests.insert(requests.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> answers(65536);
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    UniqueFd client(fds[1]);
    if (::write(client.get(), requests.data(), requests.size()) != static_cast<ssize_t>(requests.size()))
      throw std::runtime_error("write");
    ::shutdown(client.get(), SHUT_WR);
    {
      auto backEnd = std::make_unique<ServerStandalone>(cfg, log, "127.0.0.1:40000", aliceReply);
      LDAPServerConnection connection(UniqueFd(fds[0]), "127.0.0.1:40000", false, cfg, log, std::move(backEnd));
      connection.wThreadProc();
    }
    // The bind's answer, the entry and the search's done message.
    size_t got = 0;
    for (ssize_t n; (n = ::read(client.get(), answers.data() + got, answers.size() - got)) > 0;) got += size_t(n);
    if (got < 100) state.SkipWithError("answers missing");
  }
}

}  // namespace

BENCHMARK(BM_BuildDirectory);
BENCHMARK(BM_BindSearchUnbind);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << "load average at the start: " << asx::bench::loadAverage() << std::endl;
  benchmark::RunSpecifiedBenchmarks();
  std::cout << "load average at the end: " << asx::bench::loadAverage() << "\n";
  benchmark::Shutdown();
  return 0;
}
