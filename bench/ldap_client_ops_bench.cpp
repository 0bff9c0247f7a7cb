// The directory client's own CPU per operation: each directory operation
// the verification makes, through LDAPConnection (and through
// LDAPConnectionPool as the verification leases its connections), against
// the same operation through bare libldap on a kept connection, the honest
// floor of any client of the library (asynchronous call, ldap_result with a
// time-out, the entries read in place). One thread, one operation in flight:
// the CPU of this process per operation is the client's work alone (slapd
// runs in its own process; its CPU per operation is printed beside).
// The sides alternate in every round, so that the ratio holds on a loaded
// machine. Needs slapd; runs from the build tree (build/bench).
//   ldap_client_ops_bench [--ops N] [--rounds R]    (N calls a side a round: 1000; R: 15)
//   ldap_client_ops_bench --only K --side bare|ours [--ops N]
//       row K (0: bind ...) of one side alone, N times, for perf or strace
#include <ldap.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchHome.h"
#include "common/ldap/LDAPConnection.h"
#include "proxy/config/APXConfigLDAP.h"
#include "proxy/directory/LDAPConnectionPool.h"

namespace {

using namespace asx;

constexpr const char* kBase = "dc=example,dc=com";
constexpr const char* kUserDN = "uid=alice,ou=people,dc=example,dc=com";
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kSystemDN = "cn=admin,dc=example,dc=com";
constexpr const char* kSystemPassword = "adminpw";
constexpr const char* kUserFilter = "(&(objectClass=inetOrgPerson)(uid=alice))";
constexpr const char* kReadFilter = "(objectClass=*)";
const std::vector<std::string> kUserAttributes{"uid", "cn", "mail", "memberOf"};
const std::vector<std::string> kGroupAttributes{"cn"};
const std::string kGroupFilters[] = {
    "(&(objectClass=groupOfNames)(member=uid=alice,ou=people,dc=example,dc=com))",
    "(&(objectClass=groupOfUniqueNames)(uniqueMember=uid=alice,ou=people,dc=example,dc=com))",
    "(&(objectClass=posixGroup)(memberUid=alice))"};
constexpr double kGoal = 1.2;
constexpr int kThreads = 16;

double cpuNowUs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A bare libldap connection, opened and bound before the clock runs.
class Bare {
 public:
  Bare(const std::string& url, const char* dn, const char* password) {
    check(ldap_initialize(&ld_, url.c_str()) == LDAP_SUCCESS, "ldap_initialize");
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    bind(dn, password);
  }
  ~Bare() { ldap_unbind_ext_s(ld_, nullptr, nullptr); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void bind(const char* dn, const char* password) {
    berval cred{std::strlen(password), const_cast<char*>(password)};
    int id = 0;
    check(ldap_sasl_bind(ld_, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &id) == LDAP_SUCCESS, "bind sent");
    int err = LDAP_OTHER;
    check(ldap_parse_result(ld_, wait(id), &err, nullptr, nullptr, nullptr, nullptr, 1) == LDAP_SUCCESS &&
              err == LDAP_SUCCESS,
          "bind answered");
  }

  int send(const char* base, int scope, const std::string& filter, char** attrs) {
    timeval tv{10, 0};
    int id = 0;
    check(ldap_search_ext(ld_, base, scope, filter.c_str(), attrs, 0, nullptr, nullptr, &tv, 0, &id) == LDAP_SUCCESS,
          "search sent");
    return id;
  }

  // The entries read in place, as a caller that needs their values reads them.
  size_t take(int id) {
    LDAPMessage* res = wait(id);
    size_t entries = 0, bytes = 0;
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e), ++entries) {
      BerElement* ber = nullptr;
      berval dn{};
      check(ldap_get_dn_ber(ld_, e, &ber, &dn) == LDAP_SUCCESS, "entry");
      bytes += dn.bv_len;
      for (;;) {
        berval name{};
        BerVarray values = nullptr;
        if (ldap_get_attribute_ber(ld_, e, ber, &name, &values) != LDAP_SUCCESS || name.bv_val == nullptr) break;
        for (const berval* v = values; v != nullptr && v->bv_val != nullptr; ++v) bytes += v->bv_len;
        ber_memfree(values);
      }
      ber_free(ber, 0);
    }
    int err = LDAP_OTHER;
    check(ldap_parse_result(ld_, res, &err, nullptr, nullptr, nullptr, nullptr, 1) == LDAP_SUCCESS &&
              err == LDAP_SUCCESS && bytes > 0,
          "search answered");
    return entries;
  }

  size_t search(const char* base, int scope, const std::string& filter, char** attrs) {
    return take(send(base, scope, filter, attrs));
  }

 private:
  LDAPMessage* wait(int id) {
    timeval tv{10, 0};
    LDAPMessage* res = nullptr;
    check(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &res) > 0 && res != nullptr, "answer");
    return res;
  }
  LDAP* ld_ = nullptr;
};

struct AttributeList {
  explicit AttributeList(const std::vector<std::string>& names) {
    for (const auto& n : names) list.push_back(const_cast<char*>(n.c_str()));
    list.push_back(nullptr);
  }
  std::vector<char*> list;
  char** get() { return list.data(); }
};

// One call of a side; thread: which of the row's threads makes it.
using Side = std::function<void(int thread)>;

struct Row {
  const char* name;
  int opsPerCall;  // directory operations one call makes
  Side bare, ours;
  int threads = 1;  // the calls spread over this many threads at once
};

// A row's figures: per round, each side's CPU per operation (this process)
// and the ratio of the two; over all rounds, slapd's CPU.
struct Totals {
  std::vector<double> bareUs, oursUs, ratios;
  double bareSlapdMs = 0, oursSlapdMs = 0;
  size_t calls = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs one side n times over threads; the CPU of this process and of slapd it took.
void runSide(const Side& side, int n, int threads, int slapd, double& us, double& slapdMs) {
  const double s0 = bench::cpuMs(slapd), c0 = cpuNowUs();
  if (threads <= 1) {
    for (int i = 0; i < n; ++i) side(0);
  } else {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&side, t, calls = n / threads] {
        for (int i = 0; i < calls; ++i) side(t);
      });
    for (auto& t : running) t.join();
  }
  us += cpuNowUs() - c0;
  slapdMs += bench::cpuMs(slapd) - s0;
}

}  // namespace

int main(int argc, char** argv) {
  int ops = 1000, rounds = 15, only = -1;
  std::string side;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ops") == 0) ops = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--only") == 0) only = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--side") == 0) side = argv[i + 1];
  }
  try {
    std::printf("load average at start: %s\n", bench::loadAverage().c_str());
    bench::BenchHome home;
    const std::string url = "ldap://127.0.0.1:" + std::to_string(home.ldapPort);
    const int slapd = home.slapdPid();

    Bare bareSys(url, kSystemDN, kSystemPassword), bareUsr(url, kUserDN, kPassword);
    AttributeList userAttrs(kUserAttributes), groupAttrs(kGroupAttributes);

    LDAPConnection::Options options;
    options.networkTimeoutMs = 5000;
    options.operationTimeoutMs = 10000;
    LDAPConnection sys("127.0.0.1", home.ldapPort, false, options), usr("127.0.0.1", home.ldapPort, false, options);
    sys.bind(kSystemDN, kSystemPassword);
    usr.bind(kUserDN, kPassword);

    // The pool as the verification leases from it: a System connection
    // carried on as the system user, a Bind connection bound by the user.
    APXConfigLDAP server;
    server.hostname = "127.0.0.1";
    server.port = static_cast<uint32_t>(home.ldapPort);
    server.systemUserDN = kSystemDN;
    server.systemUserPassword = kSystemPassword;
    LDAPConnectionPool pool;

    auto expect = [](size_t got, size_t want, const char* what) {
      check(got == want, std::string(what) + ": " + std::to_string(got) + " entries");
    };
    // A logon's directory operations, on a kept pair of bare connections or
    // through the pool (shared by every thread, as the verification's is).
    auto bareLogon = [&](Bare& sys, Bare& usr) {
      expect(sys.search(kBase, LDAP_SCOPE_SUBTREE, kUserFilter, userAttrs.get()), 1, "search");
      usr.bind(kUserDN, kPassword);
      expect(sys.search(kUserDN, LDAP_SCOPE_BASE, kReadFilter, userAttrs.get()), 1, "read");
    };
    const Side pooledLogon = [&](int) {
      auto s = pool.lease(server, LDAPConnectionPool::Kind::System, options);
      if (!s->carryOn(kSystemDN, kSystemPassword)) s->bind(kSystemDN, kSystemPassword);
      const auto found = s->search(kBase, LDAPConnection::kSubtree, kUserFilter, kUserAttributes, 10000);
      expect(found.size(), 1, "search");
      auto u = pool.lease(server, LDAPConnectionPool::Kind::Bind, options);
      u->bind(found.front().dn, kPassword);
      expect(s->search(found.front().dn, LDAPConnection::kBase, kReadFilter, kUserAttributes, 10000).size(), 1,
             "read");
    };
    std::vector<std::unique_ptr<Bare>> bareSyses, bareUsrs;
    for (int t = 0; t < kThreads; ++t) {
      bareSyses.push_back(std::make_unique<Bare>(url, kSystemDN, kSystemPassword));
      bareUsrs.push_back(std::make_unique<Bare>(url, kUserDN, kPassword));
    }
    std::vector<LDAPConnection::SearchRequest> groupSearches;
    for (const auto& f : kGroupFilters) groupSearches.push_back({kBase, LDAPConnection::kSubtree, f, kGroupAttributes});

    const std::vector<Row> rows = {
        {"bind", 1, [&](int) { bareUsr.bind(kUserDN, kPassword); }, [&](int) { usr.bind(kUserDN, kPassword); }},
        {"base read", 1,
         [&](int) { expect(bareSys.search(kUserDN, LDAP_SCOPE_BASE, kReadFilter, userAttrs.get()), 1, "read"); },
         [&](int) { expect(sys.search(kUserDN, LDAPConnection::kBase, kReadFilter, kUserAttributes, 10000).size(), 1, "read"); }},
        {"subtree search", 1,
         [&](int) { expect(bareSys.search(kBase, LDAP_SCOPE_SUBTREE, kUserFilter, userAttrs.get()), 1, "search"); },
         [&](int) {
           expect(sys.search(kBase, LDAPConnection::kSubtree, kUserFilter, kUserAttributes, 10000).size(), 1, "search");
         }},
        {"member search", 1,
         [&](int) { expect(bareSys.search(kBase, LDAP_SCOPE_SUBTREE, kGroupFilters[0], groupAttrs.get()), 2, "members"); },
         [&](int) {
           expect(sys.search(kBase, LDAPConnection::kSubtree, kGroupFilters[0], kGroupAttributes, 10000).size(), 2,
                  "members");
         }},
        {"3 member searches together", 3,
         [&](int) {
           int ids[3];
           for (int i = 0; i < 3; ++i) ids[i] = bareSys.send(kBase, LDAP_SCOPE_SUBTREE, kGroupFilters[i], groupAttrs.get());
           size_t n = 0;
           for (int id : ids) n += bareSys.take(id);
           expect(n, 4, "groups");
         },
         [&](int) {
           size_t n = 0;
           sys.searchMany(groupSearches, [] { return 10000; }, [](size_t) {},
                          [&](size_t, std::vector<LDAPEntry> e) { n += e.size(); });
           expect(n, 4, "groups");
         }},
        {"pooled logon: search, bind, read", 3, [&](int) { bareLogon(bareSys, bareUsr); }, pooledLogon},
        {"the same, 16 threads at once", 3, [&](int t) { bareLogon(*bareSyses[t], *bareUsrs[t]); }, pooledLogon,
         kThreads},
    };

    if (only >= 0) {
      check(static_cast<size_t>(only) < rows.size() && (side == "bare" || side == "ours"), "--only K --side bare|ours");
      const auto& run = side == "bare" ? rows[only].bare : rows[only].ours;
      double us = 0, slapdMs = 0;
      std::printf("ready\n");
      std::fflush(stdout);
      runSide(run, ops, rows[only].threads, slapd, us, slapdMs);
      std::printf("%s, %s: %.1f us CPU per operation\n", rows[only].name, side.c_str(),
                  us / ops / rows[only].opsPerCall);
      return 0;
    }
    std::vector<Totals> totals(rows.size());
    // Warm both sides (and the pool's kept connections) before the clock runs.
    for (const Row& r : rows) {
      double ignored = 0, ignoredMs = 0;
      runSide(r.bare, 50 * r.threads, r.threads, slapd, ignored, ignoredMs);
      runSide(r.ours, 50 * r.threads, r.threads, slapd, ignored, ignoredMs);
    }
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < rows.size(); ++k) {
        // Which side goes first changes every round.
        Totals& t = totals[k];
        double bare = 0, ours = 0;
        if (round % 2 == 0) {
          runSide(rows[k].bare, ops, rows[k].threads, slapd, bare, t.bareSlapdMs);
          runSide(rows[k].ours, ops, rows[k].threads, slapd, ours, t.oursSlapdMs);
        } else {
          runSide(rows[k].ours, ops, rows[k].threads, slapd, ours, t.oursSlapdMs);
          runSide(rows[k].bare, ops, rows[k].threads, slapd, bare, t.bareSlapdMs);
        }
        const size_t calls = static_cast<size_t>(ops / rows[k].threads * rows[k].threads);
        const double perRound = static_cast<double>(calls) * rows[k].opsPerCall;
        t.bareUs.push_back(bare / perRound);
        t.oursUs.push_back(ours / perRound);
        t.ratios.push_back(ours / bare);
        t.calls += calls;
      }
    }

    std::printf("%d rounds of %d calls a side; CPU per directory operation in microseconds (medians over the\n"
                "rounds; ratio: the median of each round's ours/libldap, with its lowest and highest)\n",
                rounds, ops);
    std::printf("%-34s %8s %8s %6s %12s %6s %11s %11s\n", "operation", "libldap", "ours", "ratio", "(range)", "goal",
                "slapd bare", "slapd ours");
    bool met = true;
    for (size_t k = 0; k < rows.size(); ++k) {
      const Totals& t = totals[k];
      const double perOp = static_cast<double>(t.calls) * rows[k].opsPerCall;
      const double ratio = median(t.ratios);
      met = met && ratio <= kGoal;
      const auto [low, high] = std::minmax_element(t.ratios.begin(), t.ratios.end());
      std::printf("%-34s %8.1f %8.1f %6.2f  (%.2f-%.2f) %6s %11.1f %11.1f\n", rows[k].name, median(t.bareUs),
                  median(t.oursUs), ratio, *low, *high, ratio <= kGoal ? "<=1.2" : ">1.2!",
                  t.bareSlapdMs * 1000 / perOp, t.oursSlapdMs * 1000 / perOp);
    }
    std::printf("goal: ours within %.1fx of bare libldap per operation: %s\n", kGoal, met ? "met" : "NOT met");
    std::printf("load average at end: %s\n", bench::loadAverage().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ldap_client_ops_bench: %s\n", e.what());
    return 1;
  }
}
