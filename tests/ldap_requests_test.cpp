// Every request the command-line clients make gets its right answer from the
// LDAP gateway inside the Quorin program, in each mode: ldapsearch,
// ldapcompare, ldapmodify, ldapdelete and ldapwhoami, each under a time-out
// that no answer may wait for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "tests/support/TotpStore.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Shared by alice's device in the account database and by oathtool, which takes it as Base32 (-b).
// Both must hold the same value or her code is refused.
constexpr const char* kTotpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV";
constexpr int kToolTimeout = 30;  // seconds; listenerTimeout is a day, so a request left unanswered shows
const std::string kAliceDn = Slapd::userDn("alice");
const std::string kHenryDn = Slapd::userDn("henry");  // no second factor, a password that does not expire

// The numbers are written to the configuration as mode=, so they belong to the gateway's settings
// and must not be renumbered.
enum Mode { Standalone = 0, Passthrough = 1, Direct = 2, Ldif = 3 };

// A working folder whose Quorin verifies against slapdPort (when not 0) and
// whose gateway serves in mode.
struct Installation {
  TempDir dir;
  int ldapPort = freeTcpPort();
  Installation(Mode mode, int slapdPort, const std::string& logonPolicy = "enableMFA=0x0\n") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("db"));
    std::vector<std::pair<std::string, std::string>> sections{
        {"ASXProfile 501\\Log", "logLevel=0x7\n"},
        {"ASXProfile 501\\AmbrelProxy",
         "listenerPort=" + std::to_string(freeTcpPort()) + "\ntlsPkcs12Name=\"" + pki.serverP12() +
             "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" + pki.caPem() +
             "\"\nenableLDAPGatewayListener=0x1\n"},
        {"ASXProfile 501\\LogonPolicy", logonPolicy},
        {"ASXProfile 121\\Log", "logLevel=0x7\n"},
    };
    // Port 0 means that the test has no slapd, as with the LDIF directory; no LDAP server section
    // is then written for the proxy service.
    if (slapdPort != 0)
      sections.push_back({"ASXProfile 501\\LDAP\\Servers\\1_127.0.0.1",
                          "port=" + std::to_string(slapdPort) + "\nbaseDN=\"" + Slapd::kBase +
                              "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n"});
    // The mode decides which lines follow: Standalone adds the base DN of its own tree, while
    // Passthrough and Direct add the remote directory and the cache setting. Ldif needs neither
    // and reads db/users.ldif in the working folder.
    std::string gateway = "listenerMode=0x1\nmode=" + std::to_string(mode) + "\nlistenerPortLDAP=" +
                          std::to_string(ldapPort) + "\nlistenerPortLDAPS=" + std::to_string(freeTcpPort()) +
                          "\nlistenerPkcs12Name=\"" + pki.serverP12() + "\"\nlistenerPkcs12Password=\"" +
                          pki.password() + "\"\nsyncProxy1=\"\"\n";
    if (mode == Standalone) gateway += "baseDN=\"" + std::string(Slapd::kBase) + "\"\n";
    if (mode == Passthrough || mode == Direct)
      gateway += "modeLDAPHost=\"127.0.0.1\"\nmodeLDAPPort=" + std::to_string(slapdPort) +
                 "\nmodeLDAPUseSSL=0\nldapTimeout=0x2\ncacheMode=0x1\n";
    sections.push_back({"ASXProfile 121\\LDAPGateway", gateway});
    std::filesystem::create_directories(dir.file("conf"));
    writeFile(dir.file("conf/asxprofiles.conf"), configText(sections));
  }
  std::string gatewayLog() const { return readFile(dir.file("log/NaxLDAPGateway.log")); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort); }
};

struct Program {
  std::unique_ptr<ChildProcess> p;
  explicit Program(const Installation& inst) {
    // The child has the temporary folder as its root, so whatever a test puts into conf or db must
    // be there before a Program is made.
    p = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
                                       std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path()},
                                       inst.dir.file("out.txt"));
    if (!waitForText(inst.dir.file("log/NaxLDAPGateway.log"), "Startup succeeded"))
      throw std::runtime_error("LDAP gateway did not start: " + inst.gatewayLog() + readFile(inst.dir.file("out.txt")));
  }
};

// One client run: the tool, its bind (DN and password; none: anonymous) and its further arguments.
struct Request {
  std::string name;
  std::string tool;
  // nullopt leaves out -D and -w altogether. A pair of empty strings is a different case: both
  // options are passed, with empty values.
  std::optional<std::pair<std::string, std::string>> bind;
  Strings args;
  // For most tools this is the LDAP result code. ldapcompare gives 6 for true and 5 for false, and
  // ldapwhoami ends with 1 when the extended operation is refused.
  int exitCode;
  // nullopt skips the check, whereas an empty list demands that no entry comes back. The order
  // counts, since the lists are compared element by element.
  std::optional<Strings> dns;  // the entries a search returns, in order
  std::string output;          // text the output holds
};

// oathtool ends its output with a newline, which would otherwise become part of the password that
// the code is appended to.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A successful search of base's subtree for the DNs that filter matches.
Request subtreeSearch(const char* name, const std::pair<std::string, std::string>& bind, const std::string& base,
                      const std::string& filter, Strings dns) {
  // The attribute "1.1" asks for no attributes, so the output is reduced to the DNs that dnsOf
  // reads.
  return Request{name, "ldapsearch", bind, {"-b", base, filter, "1.1"}, 0, std::move(dns), ""};
}

RunResult ask(const std::string& url, const Request& q) {
  // timeout kills the tool after 30 seconds and exits with 124, which check tells apart from the
  // LDAP codes. nettimeout limits the network waits of the client library as well.
  Strings argv{"timeout", std::to_string(kToolTimeout), q.tool, "-x", "-H", url, "-o", "nettimeout=10"};
  // -LLL drops comments and the version line, and ldif-wrap=no keeps a long DN on one line. dnsOf
  // works line by line and would cut a wrapped DN short.
  if (q.tool == "ldapsearch") argv.insert(argv.end(), {"-LLL", "-o", "ldif-wrap=no"});
  if (q.bind) argv.insert(argv.end(), {"-D", q.bind->first, "-w", q.bind->second});
  argv.insert(argv.end(), q.args.begin(), q.args.end());
  // StartTLS verifies the gateway's certificate against the test CA.
  return run(argv, {"LDAPTLS_CACERT=" + TestPki::shared().caPem()});
}

// The DNs of ldapsearch -LLL output, in order ("" for the root entry).
Strings dnsOf(const std::string& out) {
  Strings dns;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The root entry has an empty DN and prints as a bare "dn:". A Base64 DN, written with "dn::",
    // matches neither test and is left out of the result.
    if (line == "dn:") dns.push_back("");
    else if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
  }
  return dns;
}

// log is the text as it stood when check was called, so it does not show the requests of this
// table. It is printed only when an exit code differs.
void check(const std::string& url, const std::vector<Request>& table, const std::string& log = "") {
  for (const Request& q : table) {
    SCOPED_TRACE(q.tool + ": " + q.name);
    const RunResult r = ask(url, q);
    // A time-out leaves check at once and skips the rest of the table, so a silent gateway costs
    // one wait of 30 seconds and not one per row. Other mismatches are reported and the loop goes
    // on.
    ASSERT_NE(r.exitCode, 124) << "no answer within " << kToolTimeout << " s: " << r.out;
    EXPECT_EQ(r.exitCode, q.exitCode) << r.out << log;
    if (q.dns) {
      EXPECT_EQ(dnsOf(r.out), *q.dns) << r.out;
    }
    if (!q.output.empty()) {
      EXPECT_THAT(r.out, HasSubstr(q.output));
    }
  }
}

// The path is the same on each call, so a second call in one folder replaces the first file. Where
// the directory accepts writes, the change really takes effect on dn.
std::string changeFile(const TempDir& dir, const std::string& dn) {
  const std::string path = dir.file("change.ldif");
  writeFile(path, "dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: changed\n");
  return path;
}

// The requests every directory of the gateway's own answers alike: writes, controls, limits, the root entry.
std::vector<Request> directoryRequests(const std::pair<std::string, std::string>& bind, const std::string& base,
                                       const std::string& user, const std::string& change) {
  // The expected codes rest on a few conditions. base must hold more than one entry, or a size
  // limit of 1 would not give 4. user must be a person and not a group; PERSON in capitals still
  // compares as true, because objectClass ignores case. The "!" makes the paging control critical,
  // so it is refused with 12; without it the control is passed over and the search succeeds.
  // Writes and renames end with 53, so the entries stay unchanged for later rows.
  return {
      {"size limit", "ldapsearch", bind, {"-z", "1", "-b", base, "(objectClass=*)", "1.1"}, 4, std::nullopt,
       "Size limit exceeded (4)"},
      {"time limit", "ldapsearch", bind, {"-l", "1", "-b", base, "(objectClass=*)", "1.1"}, 0, std::nullopt, ""},
      {"critical paged results", "ldapsearch", bind, {"-E", "!pr=2/noprompt", "-b", base, "(objectClass=*)", "1.1"},
       12, Strings{}, "Critical extension is unavailable (12)"},
      {"paged results, not critical", "ldapsearch", bind,
       {"-E", "pr=2/noprompt", "-b", base, "(objectClass=*)", "1.1"}, 0, std::nullopt, ""},
      {"root entry", "ldapsearch", bind, {"-b", "", "-s", "base"}, 0, Strings{""},
       "supportedextension: 1.3.6.1.4.1.1466.20037"},
      {"unknown base", "ldapsearch", bind, {"-b", "ou=nowhere," + base, "(objectClass=*)"}, 32, Strings{},
       "No such object (32)"},
      {"compare true", "ldapcompare", bind, {user, "objectClass:PERSON"}, 6, std::nullopt, "TRUE"},
      {"compare false", "ldapcompare", bind, {user, "objectClass:group"}, 5, std::nullopt, "FALSE"},
      {"compare of a missing attribute", "ldapcompare", bind, {user, "nonexistentattr:x"}, 16, std::nullopt, ""},
      {"compare of a missing entry", "ldapcompare", bind, {"ou=nowhere," + base, "cn:x"}, 32, std::nullopt, ""},
      {"modify", "ldapmodify", bind, {"-f", change}, 53, std::nullopt, "Server is unwilling to perform (53)"},
      {"delete", "ldapdelete", bind, {user}, 53, std::nullopt, "Server is unwilling to perform (53)"},
      {"rename", "ldapmodrdn", bind, {user, "uid=renamed"}, 53, std::nullopt, ""},
      {"who am I: no extended operation but StartTLS", "ldapwhoami", bind, {}, 1, std::nullopt, "Protocol error (2)"},
  };
}

TEST(LdapRequests, LdifDirectory) {
  const std::string people = "ou=people,o=lgw", jose = "uid=jose,ou=people,o=lgw", star = "uid=star,ou=people,o=lgw",
                    frank = "uid=frank,ou=people,o=lgw";
  Installation inst(Ldif, 0);
  // Written after the Installation, which creates db, and before the Program reads it. The
  // uidNumbers 999, 1005 and 1010 tell numeric order from text order: as text "999" is greater
  // than "1005", so frank would wrongly match (uidNumber>=1005). star's cn holds a real asterisk
  // for the escaping rows.
  writeFile(inst.dir.file("db/users.ldif"),
            "dn: o=lgw\nobjectClass: organization\no: lgw\n\n"
            "dn: " + people + "\nobjectClass: organizationalUnit\nou: people\n\n"
            // José, in Base64 as ldapsearch and slapcat write non-ASCII text.
            "dn: " + jose + "\nobjectClass: person\ncn:: Sm9zw6kgTsO6w7Fleg==\ngivenName:: Sm9zw6k=\nsn: Núñez\n"
            "mail: jose@lgw\nuidNumber: 1005\n\n"
            "dn: " + star + "\nobjectClass: person\ncn: a*b\nsn: star\nuidNumber: 1010\n\n"
            "dn: " + frank + "\nobjectClass: person\ncn: Frank\nsn: Hall\nmail: frank@lgw\nuidNumber: 999\n"
            "userPassword: frank-Pw-1\n");
  Program q(inst);
  const std::pair<std::string, std::string> asFrank{frank, "frank-Pw-1"};
  // Binds as frank, the one entry with a userPassword. The expected DNs follow the order of the
  // file, so jose comes before star and star before frank.
  auto search = [&](const char* name, const std::string& filter, Strings dns) {
    return subtreeSearch(name, asFrank, "o=lgw", filter, std::move(dns));
  };
  // "\\2a" in C++ sends \2a, a literal asterisk: (cn=a\2a*) means "starts with a*" and finds a*b,
  // while (cn=\2a) means a cn that is exactly "*" and finds nothing. (ou:dn:=people) also looks at
  // the parts of the DN, so it returns the three persons below ou=people, who have no ou
  // attribute, but not o=lgw.
  std::vector<Request> table{
      search("presence", "(mail=*)", {jose, frank}),
      search("presence of an attribute nobody has", "(nonexistentattr=*)", {}),
      search("not presence", "(&(objectClass=person)(!(mail=*)))", {star}),
      search("greater or equal, numerically", "(uidNumber>=1005)", {jose, star}),
      search("less or equal, numerically", "(uidNumber<=999)", {frank}),
      search("ordering on the text", "(sn>=o)", {star}),
      search("approximate", "(cn~=FRANK)", {frank}),
      search("extensible, case exact", "(cn:caseExactMatch:=Frank)", {frank}),
      search("extensible, case exact, other case", "(cn:caseExactMatch:=frank)", {}),
      search("extensible, DN attributes", "(ou:dn:=people)", {people, jose, star, frank}),
      search("escaped asterisk", "(cn=a\\2a*)", {star}),
      search("escaped asterisk, equality", "(cn=a\\2ab)", {star}),
      search("escaped asterisk is no wildcard", "(cn=\\2a)", {}),
      search("Base64 value", "(givenName=José)", {jose}),
      search("Base64 value, other case beyond ASCII", "(givenName=JOSÉ)", {jose}),
      search("substring of a Base64 value, other case", "(cn=*NÚÑ*)", {jose}),
      search("non-ASCII case", "(sn=NÚÑEZ)", {jose}),
      {"another user's DN path", "ldapsearch", std::pair<std::string, std::string>{"uid=frank,ou=nowhere,o=lgw", "frank-Pw-1"},
       {"-b", "", "-s", "base"}, 49, std::nullopt, "Invalid credentials (49)"},
      {"a DN that does not exist", "ldapsearch", std::pair<std::string, std::string>{"uid=nobody,o=lgw", "x"},
       {"-b", "", "-s", "base"}, 49, std::nullopt, "Invalid credentials (49)"},
      {"anonymous sees the root entry only", "ldapsearch", std::nullopt, {"-b", "o=lgw", "(objectClass=*)"}, 0,
       Strings{}, ""},
      {"StartTLS", "ldapsearch", asFrank, {"-ZZ", "-b", frank, "-s", "base", "1.1"}, 0, Strings{frank}, ""},
  };
  // Adds the rows shared with the standalone test, with frank as both the bound user and the entry
  // to compare, modify and delete.
  for (Request& r : directoryRequests(asFrank, "o=lgw", frank, changeFile(inst.dir, frank))) table.push_back(r);
  check(inst.url(), table, inst.gatewayLog());
}

TEST(LdapRequests, StandaloneDirectory) {
  Slapd d;
  Installation inst(Standalone, d.port());
  Program q(inst);
  // Here the gateway builds the entry's DN itself, with a space after each comma. dnsOf compares
  // exact text, so kAliceDn is used for requests and this spelling for the answers.
  const std::string alice = "uid=alice, ou=people, dc=example, dc=com";
  const std::pair<std::string, std::string> asAlice{kAliceDn, Slapd::kUserPassword};
  auto search = [&](const char* name, const std::string& filter, Strings dns) {
    return subtreeSearch(name, asAlice, Slapd::kBase, filter, std::move(dns));
  };
  // The tree shows the bound user's entry, so most rows expect alice or nothing. "alicd" sorts
  // just before "alice", hence (uid<=alicd) finds nobody, and ali\2a is the literal text "ali*",
  // which is no uid.
  std::vector<Request> table{
      search("presence", "(&(uid=*)(memberOf=*))", {alice}),
      search("presence of an attribute nobody has", "(nonexistentattr=*)", {}),
      search("greater or equal", "(uid>=alice)", {alice}),
      search("less or equal", "(uid<=alicd)", {}),
      search("approximate", "(uid~=ALICE)", {alice}),
      search("extensible, case exact", "(uid:caseExactMatch:=alice)", {alice}),
      search("extensible, DN attributes", "(&(objectClass=person)(ou:dn:=people))", {alice}),
      search("wildcard", "(uid=ali*)", {alice}),
      search("escaped asterisk is the character", "(uid=ali\\2a)", {}),
      // The user's entry: the directory's attributes, a cn, none of the proxy's own values.
      {"the user's entry", "ldapsearch", asAlice, {"-b", kAliceDn, "-s", "base"}, 0, Strings{alice}, "cn: "},
      {"a bare user name binds", "ldapsearch", std::pair<std::string, std::string>{"alice", Slapd::kUserPassword},
       {"-b", Slapd::kBase, "(uid=alice)", "1.1"}, 0, Strings{alice}, ""},
      {"another user's DN path", "ldapsearch",
       std::pair<std::string, std::string>{"uid=alice,ou=nowhere,dc=other", Slapd::kUserPassword},
       {"-b", "", "-s", "base"}, 49, std::nullopt, "Invalid credentials (49)"},
      {"StartTLS", "ldapsearch", asAlice, {"-ZZ", "-b", Slapd::kBase, "(uid=alice)", "1.1"}, 0, Strings{alice}, ""},
  };
  for (Request& r : directoryRequests(asAlice, Slapd::kBase, kAliceDn, changeFile(inst.dir, kAliceDn))) table.push_back(r);
  check(inst.url(), table, inst.gatewayLog());
  // Row 9, counted from 0, is "the user's entry", which asks for all attributes. The shared rows
  // were appended after it and do not move it, but a row inserted before it would.
  const RunResult entry = ask(inst.url(), table[9]);
  // Neither text may occur anywhere in the output, in names or in values, so a test user whose
  // attributes contain "otp" would fail here too.
  for (const char* internal : {"__", "otp"}) EXPECT_THAT(entry.out, Not(HasSubstr(internal))) << entry.out;
  EXPECT_THAT(entry.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com"));
  EXPECT_THAT(entry.out, HasSubstr("\ncn: alice\n"));
}

// Pass-through: slapd answers what it is asked; the gateway verifies binds
// (alice's with her TOTP code) and answers from its cache while slapd is down.
TEST(LdapRequests, Passthrough) {
  auto d = std::make_unique<Slapd>();
  Installation inst(Passthrough, d->port(),
                    "enableMFA=0x3\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n");
  // alice has a TOTP device; her group admins requires a second factor.
  giveTotpDevice(inst.dir.file("db/AccountMgmt.db"), "alice", kAliceDn, kTotpSecret);
  // The device and the group rule go into the database before the Program starts, so the first
  // bind already finds them.
  requireTotpOfGroup(inst.dir.file("db/AccountMgmt.db"), "admins", "cn=admins,ou=groups,dc=example,dc=com");
  Program q(inst);
  const std::string code = trimmed(run({"oathtool", "--totp", "-b", kTotpSecret}).out);
  // If oathtool is missing or fails, its output is not six characters long. Stopping here keeps
  // that from showing up later as a refused bind.
  ASSERT_EQ(code.size(), 6u) << code;
  const std::pair<std::string, std::string> asHenry{kHenryDn, Slapd::kUserPassword};
  // The code follows the password directly, without a separator. It is computed once and is valid
  // for a short time only, so her online row must run soon after.
  const std::pair<std::string, std::string> asAlice{kAliceDn, Slapd::kUserPassword + code};
  const Strings henrySearch{"-b", Slapd::kBase, "(uid=henry)", "1.1"};
  // An anonymous search gets slapd's own answer.
  const Request anonymous{"anonymous", "ldapsearch", std::nullopt, {"-b", Slapd::kBase, "(uid=henry)", "uid"}, 0,
                          std::nullopt, ""};
  // The same request goes to slapd directly and through the gateway, and the whole output is
  // compared. The test thus holds whatever slapd lets anonymous users read.
  const RunResult direct = ask(d->url(), anonymous);
  const RunResult relayed = ask(inst.url(), anonymous);
  EXPECT_EQ(relayed.exitCode, direct.exitCode) << relayed.out;
  EXPECT_EQ(relayed.out, direct.out);
  // The StartTLS row does a second job: its bind and its search, with the same base, filter and
  // attributes as henrySearch, are what the cache answers from after slapd stops. The row that
  // uses henrySearch here is refused at the bind and stores no answer. The client trusts the test
  // CA, so TLS ends at the gateway; the remote leg is plain.
  check(inst.url(),
        {
            {"StartTLS on the client leg", "ldapsearch", asHenry, {"-ZZ", "-b", Slapd::kBase, "(uid=henry)", "1.1"}, 0,
             Strings{kHenryDn}, ""},
            {"a password with a TOTP code", "ldapsearch", asAlice, {"-b", Slapd::kBase, "(uid=alice)", "1.1"}, 0,
             Strings{kAliceDn}, ""},
            {"another user's DN path", "ldapsearch",
             std::pair<std::string, std::string>{"uid=henry,ou=nowhere,dc=other", Slapd::kUserPassword}, henrySearch, 49,
             std::nullopt, "Invalid credentials (49)"},
            {"compare, by slapd", "ldapcompare", asHenry, {kHenryDn, "uid:henry"}, 6, std::nullopt, "TRUE"},
            {"modify, by slapd", "ldapmodify", asHenry, {"-f", changeFile(inst.dir, kHenryDn)}, 0, std::nullopt, ""},
            {"delete, by slapd", "ldapdelete", asHenry, {kAliceDn}, 50, std::nullopt, "Insufficient access (50)"},
            {"who am I: no extended operation but StartTLS", "ldapwhoami", asHenry, {}, 1, std::nullopt,
             "Protocol error (2)"},
        },
        inst.gatewayLog());

  d->stop();
  // Rows that are about the bind alone ask for the root entry, so their result does not depend on
  // a search being cached.
  const Strings rootSearch{"-b", "", "-s", "base"};
  // henry can bind offline because his logon needs no second factor, and the other spelling of his
  // DN finds the same cached bind. alice is refused with and without her code, although her online
  // bind succeeded: a cached password cannot stand in for the second factor.
  check(inst.url(),
        {
            {"the same TOTP code offline", "ldapsearch", asAlice, rootSearch, 49, std::nullopt,
             "Invalid credentials (49)"},
            // The search answered online comes from the cache.
            {"without a second factor", "ldapsearch", asHenry, henrySearch, 0, Strings{kHenryDn}, ""},
            {"the DN in other case", "ldapsearch",
             std::pair<std::string, std::string>{"UID=Henry,OU=People, DC=example,DC=com", Slapd::kUserPassword},
             henrySearch, 0, Strings{kHenryDn}, ""},
            {"a wrong password", "ldapsearch", std::pair<std::string, std::string>{kHenryDn, "Wrong-Pw-1"}, rootSearch,
             49, std::nullopt, "Invalid credentials (49)"},
            {"a DN not cached", "ldapsearch", std::pair<std::string, std::string>{Slapd::userDn("carol"), "x-Pw-1"},
             rootSearch, 49, std::nullopt, "Invalid credentials (49)"},
            {"alice without her code", "ldapsearch",
             std::pair<std::string, std::string>{kAliceDn, Slapd::kUserPassword}, rootSearch, 49, std::nullopt,
             "Invalid credentials (49)"},
            {"anonymous", "ldapsearch", std::pair<std::string, std::string>{"", ""}, rootSearch, 49, std::nullopt,
             "Invalid credentials (49)"},
        },
        inst.gatewayLog());
  // The client sees the same 49 for each refusal, so the log is where the reason can be checked.
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("Offline bind of '" + kAliceDn + "' refused: the user's logon needs a second factor"));
  EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(code)));
}

TEST(LdapRequests, DirectRelay) {
  Slapd d;
  Installation inst(Direct, d.port());
  Program q(inst);
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("mode 2 (direct pass-through): every bind is relayed to the remote "
                                           "directory without verification by the proxy service (no second factor)."));
  const std::pair<std::string, std::string> asHenry{kHenryDn, Slapd::kUserPassword};
  // These rows differ from the other modes because slapd decides: henry may change his own entry
  // (0) but not delete alice's (50), and ldapwhoami succeeds with his DN where the gateway's own
  // answer would be a protocol error.
  check(inst.url(),
        {
            {"search", "ldapsearch", asHenry, {"-b", Slapd::kBase, "(uid=henry)", "1.1"}, 0, Strings{kHenryDn}, ""},
            {"size limit, by slapd", "ldapsearch", asHenry, {"-z", "1", "-b", Slapd::kPeople, "(uid=*)", "1.1"}, 4,
             std::nullopt, "Size limit exceeded (4)"},
            {"compare", "ldapcompare", asHenry, {kHenryDn, "uid:henry"}, 6, std::nullopt, "TRUE"},
            {"modify", "ldapmodify", asHenry, {"-f", changeFile(inst.dir, kHenryDn)}, 0, std::nullopt, ""},
            {"delete", "ldapdelete", asHenry, {kAliceDn}, 50, std::nullopt, "Insufficient access (50)"},
            {"who am I, by slapd", "ldapwhoami", asHenry, {}, 0, std::nullopt, "dn:" + kHenryDn},
        },
        inst.gatewayLog());
}

}  // namespace
}  // namespace asx::test
