// Load tool: the directory floor of a RADIUS logon. Makes exactly the
// directory operations Quorin's verification makes per logon, and nothing
// else, so that its rate is what any client making them could reach against
// the same slapd:
//   1. a subtree search for the user as the system user (kept connection,
//      bound once),
//   2. a simple bind as the user found, on a kept connection used only for
//      binds,
//   3. a base read of the user's entry, filter (objectClass=*), the same
//      attributes, on the first connection (left out with --ops 2, which is
//      FreeRADIUS's shape),
//   4. the member searches of the group kinds in --group-types (default 7:
//      groupOfNames by member, groupOfUniqueNames by uniqueMember, each with
//      the user's DN, and posixGroup by memberUid with the uid found; 0x40:
//      group by member), subtree below the base, asking for cn, sent
//      together on the bind connection and all waited for, as Quorin does.
// Each logon in flight is a loop with its own pair of connections, opened and
// bound before the clock runs and kept to the end; the loops are spread over
// a few threads, each waiting on all its connections at once, so that the
// tool costs as little as it can.
//   ldap_ops_load HOST:PORT [options]
//     --requests N      total logons (8000)
//     --in-flight W     logons outstanding at any time, over all threads (32)
//     --threads T       threads the loops are spread over (4)
//     --ops 3|2         operations per logon before the group searches (3)
//     --group-types N   group kinds searched per logon (7; 0: none)
//     --base DN --object-class OC --prefix ATTR=   where and how the user is
//                       searched (dc=example,dc=com, inetOrgPerson, uid=)
//     --attributes A,B  attributes asked for in both searches (uid,cn)
//     --user NAME --password PW                    the logon (alice / Passw0rd!)
//     --system-dn DN --system-password PW          (cn=admin,dc=example,dc=com / adminpw)
//     --deadline-ms D   how long one operation may wait for its answer (5000);
//                       a loop past it stops and its logon counts as failed
//     --work-us U       CPU time each logon spends on its thread after its
//                       last answer (0): with --threads equal to --in-flight,
//                       a gateway of a thread per request doing U us of its own
//                       work per logon beside the directory's
// A logon counts as accepted only when the search finds exactly one entry,
// the bind answers 0, the read returns that one entry and every group search
// answers 0. Prints one line of
// key=value figures: requests accepted failed (wrong_answer lost) seconds
// rate (accepted per second) cpu_ms (this tool's CPU per logon) ops
// untimed_ops (the directory operations sent outside the clock: the first
// search for the user and the binds of every connection, unbinds left out,
// for a caller that counts slapd's completed operations around the run).
// Exit status 0 only when every logon was accepted.
#include <ldap.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/LoadRun.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args : asx::bench::LoadOptions {
  std::string url;
  int ops = 3;
  unsigned groupTypes = 7;
  std::string base = "dc=example,dc=com";
  std::string objectClass = "inetOrgPerson";
  std::string prefix = "uid=";
  std::vector<std::string> attributes{"uid", "cn"};
  std::string systemDN = "cn=admin,dc=example,dc=com";
  std::string systemPassword = "adminpw";
  std::chrono::microseconds work{0};
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

Args parse(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: ldap_ops_load HOST:PORT [options]");
  Args a;
  a.url = std::string("ldap://") + argv[1];
  a.parseOptions(argc, argv, 2, [&a](const std::string& k, const std::string& v) {
    if (k == "--ops") a.ops = std::stoi(v);
    else if (k == "--group-types") a.groupTypes = static_cast<unsigned>(std::stoul(v, nullptr, 0));
    else if (k == "--base") a.base = v;
    else if (k == "--object-class") a.objectClass = v;
    else if (k == "--prefix") a.prefix = v;
    else if (k == "--attributes") a.attributes = splitList(v);
    else if (k == "--system-dn") a.systemDN = v;
    else if (k == "--system-password") a.systemPassword = v;
    else if (k == "--work-us") a.work = std::chrono::microseconds(std::stol(v));
    else return false;
    return true;
  });
  if (a.ops != 2 && a.ops != 3) throw std::runtime_error("--ops is 2 or 3");
  return a;
}

std::string escapedFilterValue(const std::string& value) {
  berval in{value.size(), const_cast<char*>(value.data())};
  berval out{};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0) throw std::runtime_error("cannot escape " + value);
  std::string s(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return s;
}

// The group kinds in the order Quorin searches them: bit and filter head.
const std::pair<unsigned, std::string> kGroupKinds[] = {{0x1, "(&(objectClass=groupOfNames)(member="},
                                                        {0x2, "(&(objectClass=groupOfUniqueNames)(uniqueMember="},
                                                        {0x4, "(&(objectClass=posixGroup)(memberUid="},
                                                        {0x40, "(&(objectClass=group)(member="}};

// What every loop sends, built once.
struct Logon {
  explicit Logon(const Args& a)
      : filter("(&(objectClass=" + a.objectClass + ")(" + a.prefix + escapedFilterValue(a.user) + "))"),
        attributes(a.attributes) {
    for (auto& s : attributes) attributeList.push_back(s.data());
    attributeList.push_back(nullptr);
  }
  std::string filter;
  std::vector<std::string> attributes;
  std::vector<char*> attributeList;
};

struct Counts {
  size_t accepted = 0;
  size_t wrongAnswer = 0;  // an answer came, not the one a good logon gets
  size_t lost = 0;         // no answer by the deadline, or the connection failed
};

struct Connection {
  LDAP* ld = nullptr;
  int fd = -1;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
  // Opens and binds: the connection is ready before the clock runs.
  void open(const std::string& url, const std::string& dn, const std::string& password) {
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) throw std::runtime_error("bad URL " + url);
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    berval cred{password.size(), const_cast<char*>(password.data())};
    const int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw std::runtime_error("bind as " + dn + ": " + ldap_err2string(rc));
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
      throw std::runtime_error("no descriptor for " + url);
  }
};

// One logon in flight at a time, on its own pair of connections.
class Loop {
 public:
  enum class Step { Search, Bind, Read, Groups, Done };

  Loop(const Args& args, const Logon& logon, const std::string& userDN, std::atomic<size_t>& claimed)
      : args_(args), logon_(logon), claimed_(claimed) {
    sys_.open(args.url, args.systemDN, args.systemPassword);
    usr_.open(args.url, userDN, args.password);
  }

  bool done() const { return step_ == Step::Done; }
  int fd() const { return onBindConnection() ? usr_.fd : sys_.fd; }
  Clock::time_point deadline() const { return deadline_; }
  const Counts& counts() const { return counts_; }

  // Claims the next logon of the run, if any is left.
  void next() {
    if (step_ != Step::Done) spendWork();
    if (claimed_.fetch_add(1, std::memory_order_relaxed) >= args_.requests) {
      step_ = Step::Done;
      return;
    }
    search(args_.base, LDAP_SCOPE_SUBTREE, logon_.filter, Step::Search);
  }

  // The connection waited on is readable: takes the answer if it is whole.
  void answer() {
    if (step_ == Step::Groups) return groupAnswers();
    LDAP* ld = step_ == Step::Bind ? usr_.ld : sys_.ld;
    timeval now{0, 0};
    LDAPMessage* res = nullptr;
    const int rc = ldap_result(ld, msgid_, LDAP_MSG_ALL, &now, &res);
    if (rc == 0) return;
    if (rc < 0) return lose();
    if (step_ == Step::Bind) return afterBind(ld, res);
    afterSearch(ld, res);
  }

  void expire() {
    if (step_ == Step::Groups) {
      for (int id : groupIds_) ldap_abandon_ext(usr_.ld, id, nullptr, nullptr);
    } else {
      ldap_abandon_ext(step_ == Step::Bind ? usr_.ld : sys_.ld, msgid_, nullptr, nullptr);
    }
    lose();
  }

 private:
  bool onBindConnection() const { return step_ == Step::Bind || step_ == Step::Groups; }

  // Busy for args_.work of this thread's CPU time (not wall time, so that a
  // thread taken off its core still does the whole work).
  void spendWork() const {
    if (args_.work.count() <= 0) return;
    const auto cpuNow = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto end = cpuNow() + args_.work;
    while (cpuNow() < end) {
    }
  }

  // The group kinds' searches, all sent before any answer is read.
  void groups() {
    step_ = Step::Groups;
    deadline_ = Clock::now() + args_.deadline;
    groupIds_.clear();
    timeval limit{static_cast<time_t>(args_.deadline.count() / 1000), 0};
    const char* cn[] = {"cn", nullptr};
    for (const auto& [bit, head] : kGroupKinds) {
      if (!(args_.groupTypes & bit)) continue;
      const std::string filter = head + escapedFilterValue(bit == 0x4 ? uid_ : dn_) + "))";
      int id = 0;
      if (ldap_search_ext(usr_.ld, args_.base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), const_cast<char**>(cn), 0,
                          nullptr, nullptr, limit.tv_sec > 0 ? &limit : nullptr, 0, &id) != LDAP_SUCCESS)
        return lose();
      groupIds_.push_back(id);
    }
    if (groupIds_.empty()) {
      ++counts_.accepted;
      next();
    }
  }

  // Takes every group answer that is whole; the logon ends with the last.
  void groupAnswers() {
    for (size_t i = 0; i < groupIds_.size();) {
      timeval now{0, 0};
      LDAPMessage* res = nullptr;
      const int rc = ldap_result(usr_.ld, groupIds_[i], LDAP_MSG_ALL, &now, &res);
      if (rc == 0) {
        ++i;
        continue;
      }
      if (rc < 0) return lose();
      int err = LDAP_OTHER;
      const int parsed = ldap_parse_result(usr_.ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1);
      if (parsed != LDAP_SUCCESS || err != LDAP_SUCCESS) {
        for (int id : groupIds_) ldap_abandon_ext(usr_.ld, id, nullptr, nullptr);
        groupIds_.clear();
        return wrong();
      }
      groupIds_.erase(groupIds_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!groupIds_.empty()) return;
    ++counts_.accepted;
    next();
  }
  void search(const std::string& base, int scope, const std::string& filter, Step step) {
    timeval limit{static_cast<time_t>(args_.deadline.count() / 1000), 0};  // sent as the server's time limit
    step_ = step;
    deadline_ = Clock::now() + args_.deadline;
    const int rc = ldap_search_ext(sys_.ld, base.c_str(), scope, filter.c_str(),
                                   const_cast<char**>(logon_.attributeList.data()), 0, nullptr, nullptr,
                                   limit.tv_sec > 0 ? &limit : nullptr, 0, &msgid_);
    if (rc != LDAP_SUCCESS) lose();
  }

  void bind() {
    berval cred{args_.password.size(), const_cast<char*>(args_.password.data())};
    step_ = Step::Bind;
    deadline_ = Clock::now() + args_.deadline;
    const int rc = ldap_sasl_bind(usr_.ld, dn_.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid_);
    if (rc != LDAP_SUCCESS) lose();
  }

  // One entry and result 0, or the logon failed.
  void afterSearch(LDAP* ld, LDAPMessage* res) {
    const bool one = ldap_count_entries(ld, res) == 1;
    if (one && step_ == Step::Search) {
      LDAPMessage* entry = ldap_first_entry(ld, res);
      char* dn = ldap_get_dn(ld, entry);
      dn_ = dn ? dn : "";
      ldap_memfree(dn);
      // The posixGroup search asks for the uid the search found, as Quorin's does.
      uid_.clear();
      if (berval** v = ldap_get_values_len(ld, entry, "uid")) {
        if (v[0]) uid_.assign(v[0]->bv_val, v[0]->bv_len);
        ldap_value_free_len(v);
      }
    }
    int err = LDAP_OTHER;
    const int rc = ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1);
    if (rc != LDAP_SUCCESS || err != LDAP_SUCCESS || !one || dn_.empty()) return wrong();
    if (step_ == Step::Search) return bind();
    groups();  // with the DN found, as the read returns it
  }

  void afterBind(LDAP* ld, LDAPMessage* res) {
    int err = LDAP_OTHER;
    const int rc = ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, nullptr, 1);
    if (rc != LDAP_SUCCESS || err != LDAP_SUCCESS) return wrong();
    if (args_.ops == 2) return groups();
    search(dn_, LDAP_SCOPE_BASE, "(objectClass=*)", Step::Read);
  }

  void wrong() {
    ++counts_.wrongAnswer;
    dn_.clear();
    next();
  }

  // The connection's state is unknown: this loop stops.
  void lose() {
    ++counts_.lost;
    step_ = Step::Done;
  }

  const Args& args_;
  const Logon& logon_;
  std::atomic<size_t>& claimed_;
  Connection sys_;
  Connection usr_;
  Step step_ = Step::Done;
  int msgid_ = 0;
  Clock::time_point deadline_{};
  std::string dn_;
  std::string uid_;
  std::vector<int> groupIds_;  // group searches still unanswered
  Counts counts_;
};

// One thread's loops, all waited on with one poll.
void drive(std::vector<std::unique_ptr<Loop>>& loops) {
  for (auto& l : loops) l->next();
  std::vector<pollfd> fds;
  std::vector<Loop*> waiting;
  for (;;) {
    fds.clear();
    waiting.clear();
    Clock::time_point first = Clock::time_point::max();
    for (auto& l : loops)
      if (!l->done()) {
        fds.push_back({l->fd(), POLLIN, 0});
        waiting.push_back(l.get());
        first = std::min(first, l->deadline());
      }
    if (waiting.empty()) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    const auto now = Clock::now();
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (fds[i].revents != 0) waiting[i]->answer();
      else if (waiting[i]->deadline() <= now) waiting[i]->expire();
    }
  }
}

// The user's DN, for the first bind of every bind connection (before the clock).
std::string findUser(const Args& args, const Logon& logon) {
  Connection c;
  c.open(args.url, args.systemDN, args.systemPassword);
  LDAPMessage* res = nullptr;
  const int rc = ldap_search_ext_s(c.ld, args.base.c_str(), LDAP_SCOPE_SUBTREE, logon.filter.c_str(),
                                   const_cast<char**>(logon.attributeList.data()), 0, nullptr, nullptr, nullptr, 0,
                                   &res);
  std::string dn;
  if (rc == LDAP_SUCCESS && ldap_count_entries(c.ld, res) == 1) {
    char* d = ldap_get_dn(c.ld, ldap_first_entry(c.ld, res));
    if (d) dn = d;
    ldap_memfree(d);
  }
  ldap_msgfree(res);
  if (dn.empty()) throw std::runtime_error("no single entry for " + logon.filter + " in " + args.base);
  return dn;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args args = parse(argc, argv);
    const Logon logon(args);
    const std::string userDN = findUser(args, logon);
    std::atomic<size_t> claimed{0};
    std::vector<std::vector<std::unique_ptr<Loop>>> perThread(args.threads);
    for (size_t i = 0; i < args.inFlight; ++i)
      perThread[i % args.threads].push_back(std::make_unique<Loop>(args, logon, userDN, claimed));
    const asx::bench::LoadTimes times = asx::bench::runWorkers(args.threads, [&](size_t t) { drive(perThread[t]); });
    const double seconds = times.seconds;
    const double cpu = times.cpuSeconds;

    Counts all;
    for (const auto& loops : perThread)
      for (const auto& l : loops) {
        all.accepted += l->counts().accepted;
        all.wrongAnswer += l->counts().wrongAnswer;
        all.lost += l->counts().lost;
      }
    // findUser's bind and search, a bind per connection (unbinds left out,
    // as BenchHome's directoryOperations() counts).
    const size_t untimedOps = 2 + 2 * args.inFlight;
    std::printf(
        "requests=%zu accepted=%zu failed=%zu wrong_answer=%zu lost=%zu seconds=%.3f rate=%.0f cpu_ms=%.3f ops=%d "
        "untimed_ops=%zu\n",
        args.requests, all.accepted, args.requests - all.accepted, all.wrongAnswer, all.lost, seconds,
        static_cast<double>(all.accepted) / seconds, args.requests ? cpu * 1000.0 / args.requests : 0.0, args.ops,
        untimedOps);
    return all.accepted == args.requests ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "ldap_ops_load: " << e.what() << "\n";
    return 2;
  }
}
