/*
 * Runs one request's variable manager through list actions, token intake, template expansion,
 * mapping points, directory answers, profile forwarding and transmission, and compares the
 * resulting values and log lines literally. A Vars object supplies the definitions, the forwarding
 * rules and a recording log target, and the manager reads these vectors at the time of a call, so
 * a test can still change them between calls. The usual path is to fill variables with addVar or
 * an intake call, then map or expand, then read back through of(), logged() or dump(). List order
 * is part of the expected results, so the sequence of the addVar and at() calls matters.
 */
#include "proxy/variables/ASXVariables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "proxy/config/APXConfig.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ST = ASXVariable::SourceType;
using MA = ASXVariable::MultivalueAction;
using Strings = std::vector<std::string>;

// Log target that keeps what it is sent instead of writing it. Its level and mask are open for the
// severity lines and for the dump and mapping categories, so a test can look for both kinds in one
// record.
struct Lines : Log {
  struct Rec {
    // Holds either a severity such as 1 or 3 or, for the dump and mapping lines, the category
    // value itself; tests pass that value to logged() in place of a severity.
    int32_t level;
    std::string text;
  };
  std::vector<Rec> got;
  Lines() {
    level = 7;
    mask = APXLogMask::URGENCY_EXT_VARIABLES_DUMP | APXLogMask::URGENCY_EXT_VARIABLE_MAPPING;
  }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    got.push_back({l, m});
  }
};

// Builds a directly mapped definition with order 10 at BeforeSync, which a dump shows as
// "(BeforeSync [C10])". Vars::at replaces the point, but a definition handed straight to addVar
// keeps it. A variable stores only a pointer to its definition, so the test's local must live
// until the last call that reads the variable.
AGWConfigVariable def(const std::string& name, const std::string& source, uint32_t action = MA::Overwrite) {
  AGWConfigVariable d;
  d.name = name;
  d.point = "BeforeSync";
  d.order = 10;
  d.source = source;
  d.multivalueAction = action;
  return d;
}

// One request's manager over definitions the test owns.
struct Vars {
  // The manager keeps the addresses of the two vectors and of the log, so these members are
  // declared before it and are destroyed after it. For the same reason a Vars has to stay at its
  // place once it is constructed.
  std::vector<AGWConfigVariablePoint> points;
  std::vector<AGWConfigProfileForwarding> forwarding;
  LogDispatcher log;
  Lines* lines = nullptr;
  std::unique_ptr<ASXVariableManager> m;

  Vars() {
    auto l = std::make_unique<Lines>();
    // The plain pointer must be taken before the move: afterwards the log owns the target and the
    // local unique_ptr is null.
    lines = l.get();
    log.addTarget(std::move(l));
    m = std::make_unique<ASXVariableManager>(points, forwarding, log, ST::Proxy);
  }
  // Definitions must be in place before they are mapped; the manager holds
  // a pointer to the vector, so adding later is fine as long as we do not
  // map while adding.
  void at(const std::string& point, AGWConfigVariable d) {
    // Whatever point the definition came with is replaced. Definitions of one point stay in the
    // order of the calls, which is the order the mapping tests expect. Because push_back may
    // relocate them, call at() before the first mapping; variables mapped earlier would otherwise
    // point to definitions that have moved.
    d.point = point;
    for (auto& p : points) {
      if (p.point == point) {
        p.variables.push_back(std::move(d));
        return;
      }
    }
    points.push_back(AGWConfigVariablePoint{point, {std::move(d)}});
  }
  Strings expand(const std::string& source) const {
    // The destination name is empty and therefore not write-only, so a template that refers to a
    // password variable gives an empty list through this helper. Collect type 0 gathers no
    // attribute names.
    Strings collected;
    return m->resolveSourceMultivalue(source, 0, collected, "", false);
  }
  // "name=value" of the variables of one type, in list order.
  Strings of(int32_t type) const { return m->getVariables(type); }
  // Needs the exact level and the whole text, whereas anyLineContains looks for a part at any
  // level and serves to show that a secret appears nowhere. Both give false when nothing was
  // recorded.
  bool logged(int32_t level, const std::string& text) const {
    for (const auto& r : lines->got) {
      if (r.level == level && r.text == text) return true;
    }
    return false;
  }
  bool anyLineContains(const std::string& part) const {
    for (const auto& r : lines->got) {
      if (r.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Drops the lines recorded so far, so any check on mapping or expansion lines has to come before
  // it. Element 0 is the start frame, which is why tests read the first variable at index 1.
  Strings dump() {
    lines->got.clear();
    m->dumpVariables("t");
    Strings out;
    for (const auto& r : lines->got) out.push_back(r.text);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Source types and list actions

TEST(ASXVariable, SourceTypeNames) {
  // Only single known bits have a name: 3 combines two bits, 8192 lies above the highest one and
  // -1 sets them all, so these three give "Unknown", while 0 has its own name.
  const std::pair<int32_t, const char*> names[] = {
      {0, "Undefined"},     {1, "Vesprin"},     {2, "WebGateway"}, {4, "Proxy"},       {8, "Agent"},
      {16, "LDR"},          {32, "LDAPUser"},   {64, "LDAPGroup"}, {128, "ServiceEnv"}, {256, "UserEnv"},
      {512, "Registry"},    {1024, "Auth"},     {2048, "LDAPGW"},  {4096, "RADIUSGW"},  {3, "Unknown"},
      {8192, "Unknown"},    {-1, "Unknown"},
  };
  for (auto [v, n] : names) EXPECT_EQ(ASXVariable::sourceTypeToString(v), n) << v;

  // Reading a name back is stricter than printing it. A different case or a trailing blank gives
  // 0, and 16 prints as "LDR" although "LDR" itself reads back as 0, so the two functions are not
  // inverses.
  const std::pair<const char*, int32_t> back[] = {
      {"Vesprin", 1}, {"LDAPUser", 32}, {"RADIUSGW", 4096}, {"ServiceEnv", 128}, {"ldapuser", 0},
      {"LDR", 0},     {"Undefined", 0}, {"", 0},            {"Proxy ", 0},
  };
  for (auto [n, v] : back) EXPECT_EQ(ASXVariable::sourceTypeFromString(n), v) << n;

  // 9 is 1 + 8, hence two names. In the third mask the bit 0x10000 is above 4096 and is left out
  // without an "Unknown" entry.
  EXPECT_EQ(ASXVariable::transmitDestinationToString(9), "Vesprin, Agent");
  EXPECT_EQ(ASXVariable::transmitDestinationToString(0), "");
  EXPECT_EQ(ASXVariable::transmitDestinationToString(0x10000 | 4096 | 2), "WebGateway, RADIUSGW");
}

TEST(ASXVariable, MultivalueActions) {
  Vars v;
  v.m->addVar("Mail", "a", ST::Proxy, MA::AddValue);
  v.m->addVar("Mail", "b", ST::Proxy, MA::AddValue);
  v.m->addVar("mail", "l", ST::LDAPUser, MA::AddValue);
  // Overwrite compares names without case, so both "Mail" entries go and the new one brings its
  // own spelling. The LDAPUser entry of the same name stays because the source type is part of the
  // key.
  v.m->addVar("mail", "c", ST::Proxy, MA::Overwrite);
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"mail=c"}));
  EXPECT_EQ(v.of(ST::LDAPUser), (Strings{"mail=l"}));  // other types are never touched

  v.m->addVar("g", "1", ST::Proxy, MA::AddValue);
  v.m->addVar("G", "2", ST::Proxy, MA::AddValue);
  v.m->addVar("g", "1", ST::Proxy, MA::AddValue);
  v.m->addVar("g", "1", ST::Agent, MA::AddValue);
  // Before this call the Proxy entries are g=1, G=2 and g=1. Both entries with the value 1 are
  // removed, G=2 stays because its value differs, and the Agent's g=1 stays because its type
  // differs.
  v.m->addVar("g", "1", ST::Proxy, MA::DeleteValue);
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"mail=c", "G=2"}));
  v.m->addVar("g", "ignored", ST::Proxy, MA::Delete);
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"mail=c"}));
  EXPECT_EQ(v.of(ST::Agent), (Strings{"g=1"}));

  // An unknown action has to be refused before the list is touched: mail=c must still be there
  // afterwards, neither removed nor joined by mail=x.
  try {
    v.m->addVar("mail", "x", ST::Proxy, 7);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "multivalueAction value: 7 is not supported!");
  }
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"mail=c"}));
}

// ---------------------------------------------------------------------------
// Client intake and lookups

TEST(ASXVariableManager, EmptyTokenAddsNothing) {
  Vars v;
  v.m->setClientVariables(DynToken(SyncUserToken::tokenID), ST::Vesprin);
  EXPECT_TRUE(v.m->variables().empty());
}

TEST(ASXVariableManager, ClientTokenIntake) {
  using T = SyncUserToken;
  DynToken t(T::tokenID);
  t.setString(T::eUser, "jdoe");
  t.setString(T::ePassword, "plain");
  t.setString(T::eAuthPassword, DynToken::dataEncrypt("s3cret"));
  t.setString(T::eWorkstation, "ws1");
  // An empty string element that is present still makes a variable, "givenName=", unlike an
  // element that was not set. Entries of the attribute array follow another rule: "y=" and "z"
  // carry no value and are dropped.
  t.setString(T::eGivenName, "");  // present but empty
  t.setStringArray(T::eGroups, Strings{"a", "b", "a"});
  t.setStringArray(T::eSyncAttributes, Strings{"x=1", "x=2", "y=", "z", "w=a=b", "=v"});
  Vars v;
  v.m->setClientVariables(t, ST::Vesprin);
  // The order is that of the intake, not of the set calls: givenName comes before workstation.
  // With no eAuthUser in the token, __authUser__ takes the value of eUser, while __authPassword__
  // is the deciphered element and not the plain ePassword. Attributes split at the first "=", so
  // "w=a=b" has the value "a=b" and "=v" an empty name. Groups keep their duplicates in the list.
  EXPECT_EQ(v.of(ST::Vesprin),
            (Strings{"__user__=jdoe", "__password__=plain", "givenName=", "workstation=ws1", "__authUser__=jdoe",
                     "__authPassword__=s3cret", "__GROUP__=a", "__GROUP__=b", "__GROUP__=a", "x=1", "x=2",
                     "w=a=b", "=v"}));
  EXPECT_EQ(v.m->getMultiValueVariable("__GROUP__", ST::Vesprin), (Strings{"a", "b"}));
  EXPECT_EQ(v.m->getSingleValueVariable("X", ST::Vesprin), "1");
  EXPECT_EQ(v.m->getSingleValueVariable("X"), "");  // the default type is Proxy
  // "USERNAME", "User" and "usEr" are aliases of __user__, compared without case, in the
  // single-value and the multi-value lookup alike.
  EXPECT_EQ(v.m->getSingleValueVariable("USERNAME", ST::Vesprin), "jdoe");
  EXPECT_EQ(v.m->getSingleValueVariable("User", ST::Vesprin), "jdoe");
  EXPECT_EQ(v.m->getMultiValueVariable("usEr", ST::Vesprin), (Strings{"jdoe"}));

  // A second intake (an agent's reply) overwrites per name and type only.
  DynToken agent(T::tokenID);
  // With both user elements set, __authUser__ takes eAuthUser ("JDOE") and no longer falls back to
  // eUser ("jdoe2"). eAuthNewPassword is not set, so __authNewPassword__ takes eNewPassword as it
  // stands, without deciphering.
  agent.setString(T::eAuthUser, "JDOE");
  agent.setString(T::eUser, "jdoe2");
  agent.setString(T::eNewPassword, "n1");
  v.m->setClientVariables(agent, ST::Agent);
  EXPECT_EQ(v.of(ST::Agent), (Strings{"__user__=jdoe2", "__newPassword__=n1", "__authUser__=JDOE",
                                      "__authNewPassword__=n1"}));
  EXPECT_EQ(v.m->getSingleValueVariable("__authUser__", ST::Vesprin), "jdoe");
}

TEST(ASXVariableManager, UndecipherableAuthPasswordFailsAfterEarlierVariables) {
  using T = SyncUserToken;
  DynToken t(T::tokenID);
  t.setString(T::eUser, "jdoe");
  t.setString(T::eAuthPassword, "not base64 at all!");
  Vars v;
  // The intake is not undone on failure. The user name is handled before the password and stays in
  // the list, and no __authPassword__ entry is made from the text that could not be deciphered.
  EXPECT_THROW(v.m->setClientVariables(t, ST::Vesprin), Error);
  EXPECT_EQ(v.m->getSingleValueVariable("__authUser__", ST::Vesprin), "jdoe");
  EXPECT_EQ(v.m->getSingleValueVariable("__authPassword__", ST::Vesprin), "");
}

TEST(ASXVariableManager, EnvironmentAndRegistryLookups) {
  Vars v;
  test::ScopedEnv env("ASX_VAR_TEST", "from-env");
  ::unsetenv("ASX_VAR_TEST_UNSET");
  // A ServiceEnv lookup reads the process environment, not the variable list, so this entry with
  // the same name must not win over "from-env".
  v.m->addVar("ASX_VAR_TEST", "listed", ST::ServiceEnv);
  EXPECT_EQ(v.m->getSingleValueVariable("ASX_VAR_TEST", ST::ServiceEnv), "from-env");
  EXPECT_EQ(v.m->getSingleValueVariable("ASX_VAR_TEST_UNSET", ST::ServiceEnv), "");
  EXPECT_EQ(v.expand("<%ServiceEnv:ASX_VAR_TEST%|%ServiceEnv:ASX_VAR_TEST_UNSET%>"), (Strings{"<from-env|>"}));

  EXPECT_EQ(v.m->getSingleValueVariable("NoBackslash", ST::Registry), "");
  EXPECT_TRUE(v.logged(1, "Registry path 'NoBackslash' is invalid!"));
  EXPECT_THROW(v.m->getSingleValueVariable("HKLM\\Software\\x", ST::Registry), Error);
}

TEST(ASXVariableManager, MultiValueWithTransmitMask) {
  Vars v;
  auto toClient = def("m", "");
  toClient.transmitDestination = 1;
  auto toAgents = def("m", "");
  toAgents.transmitDestination = 8;
  v.m->addVar("m", "1", ST::Proxy, MA::AddValue, &toClient);
  v.m->addVar("m", "2", ST::Proxy, MA::AddValue, &toAgents);
  v.m->addVar("m", "3", ST::Proxy, MA::AddValue);
  v.m->addVar("m", "1", ST::Proxy, MA::AddValue, &toClient);
  // Without a transmit mask the value "3" counts although it has no definition; with one it drops
  // out, since only a definition names receivers. Mask 9 is 1 | 8 and meets both definitions. The
  // second "1" is folded into the first in each result.
  EXPECT_EQ(v.m->getMultiValueVariable("m", ST::Proxy), (Strings{"1", "2", "3"}));
  EXPECT_EQ(v.m->getMultiValueVariable("m", ST::Proxy, 1), (Strings{"1"}));
  EXPECT_EQ(v.m->getMultiValueVariable("m", ST::Proxy, 9), (Strings{"1", "2"}));
  EXPECT_EQ(v.m->getMultiValueVariable("m", ST::Agent | ST::Vesprin, 9), Strings{});
}

// ---------------------------------------------------------------------------
// Dump

TEST(ASXVariableManager, DumpFormatAndMasking) {
  Vars v;
  auto mail = def("mail", "");
  mail.transmitDestination = 1;
  mail.transmitDestinationDomains = {"corp*"};
  auto home = def("home", "");
  home.point = "AfterSync";
  home.order = 3;
  home.transmitDestination = 9;
  home.transmitDestinationDomains = {"a", "b*"};
  // 1 | 4 prints as "UserAttribute, Registry". The definition below uses bit 8, for which the dump
  // prints no name, so its line ends with a bare "Export:".
  home.exportDestination = 1 | 4;
  auto ldapOnly = def("x", "");
  ldapOnly.exportDestination = 8;
  auto dirDef = def("dn", "");
  dirDef.transmitDestination = 1;

  v.m->addVar("__password__", "secret", ST::Vesprin);
  v.m->addVar("__authNewPassword__", "secret2", ST::Proxy);
  v.m->addVar("mail", "jd@corp", ST::Proxy, MA::Overwrite, &mail);
  v.m->addVar("home", "/h", ST::Proxy, MA::Overwrite, &home);
  v.m->addVar("x", "1", ST::Proxy, MA::Overwrite, &ldapOnly);
  v.m->addVar("cn", "J", ST::LDAPUser, MA::Overwrite, &dirDef);
  v.m->addVar("undef", "u", ST::Undefined);
  v.m->addVar("odd", "o", 3);
  v.m->addVar("__user__", "jdoe", ST::Vesprin);

  EXPECT_EQ(v.dump(), (Strings{
                          "----- Dump start (t) -----",
                          "Var %Vesprin:__password__%() = '?\?\?'",
                          "Var %Vesprin:__user__%() = 'jdoe'",
                          "Var %Proxy:__authNewPassword__%() = '?\?\?'",
                          "Var %Proxy:mail%(BeforeSync [C10]) = 'jd@corp' Transmit: Vesprin (corp*)",
                          "Var %Proxy:home%(AfterSync [C3]) = '/h' Transmit: Vesprin, Agent (a b*) Export: "
                          "UserAttribute, Registry",
                          "Var %Proxy:x%(BeforeSync [C10]) = '1' Export:",
                          "Var %LDAPUser:cn%(BeforeSync [C10]) = 'J'",
                          "----- Dump done -----",
                      }));
  for (const auto& r : v.lines->got) EXPECT_EQ(r.level, APXLogMask::URGENCY_EXT_VARIABLES_DUMP);
}

// The trusted session token is a bearer credential: like a password, its
// value reaches neither the dump nor the mapping lines, whatever the case of
// its name or the definition that carries it; it still maps.
TEST(ASXVariableManager, TrustedSessionTokenNeverReachesTheLog) {
  struct Case {
    const char* what;
    const char* name;   // of the client's variable
    const char* dest;   // definition's name
    const char* source;
  } cases[] = {
      {"copied under its own name", "OTP_TRUSTED_SESSION_TOKEN", "OTP_TRUSTED_SESSION_TOKEN",
       "%Vesprin:OTP_TRUSTED_SESSION_TOKEN%"},
      {"copied to another name", "OTP_TRUSTED_SESSION_TOKEN", "carried", "%Vesprin:OTP_TRUSTED_SESSION_TOKEN%"},
      {"name in lower case", "otp_trusted_session_token", "carried", "%Vesprin:otp_trusted_session_token%"},
      {"inside a longer text", "OTP_TRUSTED_SESSION_TOKEN", "carried", "t=%Vesprin:OTP_TRUSTED_SESSION_TOKEN%;"},
  };
  const std::string bearer = "QmVhcmVyVG9rZW5WYWx1ZQ==";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vars v;
    v.at("BeforeSync", def(c.dest, c.source));
    v.m->addVar(c.name, bearer, ST::Vesprin);
    v.m->mapVariables("BeforeSync");
    v.m->dumpVariables("t");
    // Proves that the value really was mapped, so its absence from the log is the result of
    // masking and not of a mapping that did nothing. A search is used because the last case wraps
    // the token in "t=" and ";".
    EXPECT_NE(v.m->getSingleValueVariable(c.dest).find(bearer), std::string::npos);
    ASSERT_FALSE(v.lines->got.empty());
    for (const auto& r : v.lines->got) EXPECT_EQ(r.text.find(bearer), std::string::npos) << r.text;
  }
}

TEST(ASXVariableManager, DumpOnlyReachesTargetsWithTheDumpBit) {
  Vars v;
  // The level stays at 7, so it is the missing category bit alone that keeps the dump from this
  // target.
  v.lines->mask = APXLogMask::URGENCY_EXT_VARIABLE_MAPPING;
  v.m->addVar("a", "1", ST::Proxy);
  v.m->dumpVariables("x");
  EXPECT_TRUE(v.lines->got.empty());
}

// ---------------------------------------------------------------------------
// Templates

TEST(ASXVariableManager, ExpansionTable) {
  Vars v;
  v.m->addVar("workstation", "ws-client", ST::Vesprin);
  v.m->addVar("authDomain", "corp", ST::Vesprin);
  v.m->addVar("name", "N", ST::Proxy);
  v.m->addVar("x", "X", ST::Agent);
  v.m->addVar("ref", "%name%", ST::Proxy);  // an inserted single value is not scanned again
  for (const char* g : {"a", "b", "a"}) v.m->addVar("__GROUP__", g, ST::LDAPUser, MA::AddValue);
  for (const char* s : {"1", "2"}) v.m->addVar("a", s, ST::Proxy, MA::AddValue);
  for (const char* s : {"x", "y"}) v.m->addVar("b", s, ST::Proxy, MA::AddValue);
  v.m->addVar("p", "%name%-", ST::Proxy, MA::AddValue);  // values of a multi-value reference are expanded again

  struct Case {
    const char* source;
    Strings result;
  } cases[] = {
      {"%Vesprin:workstation%", {"ws-client"}},
      {"%workstation%", {}},  // the default type is Proxy
      {"a%missing%b", {"ab"}},
      {"plain text", {"plain text"}},
      {"", {}},
      {"%%user%%", {"%user%"}},
      {"x%%user%%y", {"x%user%y"}},
      {"%%user%", {"%%user%"}},  // an escape without its closing pair stops the scan
      {"%name%%name%", {"NN"}},
      {"[%name%]", {"[N]"}},
      {"%Agent::x%", {"X"}},  // empty parts dropped
      {"%Bogus:x%", {}},      // no source type: type 0
      {"%:%", {}},
      {"<%a:b:c%>", {"<>"}},
      {"50% off", {"50% off"}},
      {"%ref%", {"%name%"}},
      {"%LDAPUser:__GROUP__[]%", {"a", "b"}},
      {"%LDAPUser:__GROUP__[]%-x", {"a-x", "b-x"}},
      {"%LDAPUser:nothing[]%-x", {}},
      {"%a[]%-%b[]%", {"1-x", "2-x"}},
      {"%p[]%x", {"N-x"}},
      {"%name%:%a[]%", {"N:1", "N:2"}},
  };
  // A missing single value leaves the surrounding text, as in "ab", but a "[]" reference without
  // values empties the whole result. Only the first "[]" multiplies: "%a[]%-%b[]%" becomes
  // "1-%b[]%" and "2-%b[]%", and each of these keeps just its first expansion, giving 1-x and 2-x
  // instead of four texts. In "%p[]%x" the inserted value makes "%name%-x", which is expanded once
  // more to "N-x".
  for (const auto& c : cases) EXPECT_EQ(v.expand(c.source), c.result) << c.source;
  EXPECT_EQ(v.m->resolveSource("%a[]%", ""), "1");
  EXPECT_EQ(v.m->resolveSource("%LDAPUser:nothing[]%", ""), "");
}

TEST(ASXVariableManager, ExpansionLogLine) {
  Vars v;
  v.m->addVar("a", "1", ST::Proxy, MA::AddValue);
  v.m->addVar("a", "2", ST::Proxy, MA::AddValue);
  v.expand("%a[]%");
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "'%a[]%' resolves to '0:'1', 1:'2''"));
  Strings collected;
  // The hide flag masks the values but not the template, so the reference can still be read in the
  // log.
  v.m->resolveSourceMultivalue("%a%", 0, collected, "", true);
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "'%a%' resolves to '?\?\?'"));
}

TEST(ASXVariableManager, SelfReferringValueEndsAtTheBound) {
  Vars v;
  v.m->addVar("x", "<%x[]%>", ST::Proxy);
  // The bound is 8, and the outermost expansion runs at depth 0, so depths 0 to 8 substitute once
  // each. That makes nine pairs of brackets around a reference that is then left as text.
  const int n = ASXVariableManager::kMaxExpansionDepth + 1;
  EXPECT_EQ(v.expand("%x[]%"), (Strings{std::string(n, '<') + "%x[]%" + std::string(n, '>')}));

  // Many values that all lead back to the same reference: the total budget
  // keeps the work small.
  Vars w;
  for (int i = 0; i < 20; ++i) w.m->addVar("y", "%y[]%" + std::to_string(i), ST::Proxy, MA::AddValue);
  // Unbounded, 20 values over nine levels would be 20 to the 9th power expansions. Running out of
  // budget must not lose values: each of the 20 still gives one text. The log has one line per
  // expansion, so its size measures the work done.
  const auto r = w.expand("%y[]%");
  ASSERT_EQ(r.size(), 20u);
  EXPECT_LE(w.lines->got.size(), static_cast<size_t>(ASXVariableManager::kMaxExpansions + 2));
}

TEST(ASXVariableManager, ValuesThatMultiplyThemselvesStopAtTheWorkBound) {
  // Each nested expansion walks the whole list again: 200 long values that
  // all lead back to it made 4,097 expansions of 200 copies each (seconds of
  // work for one template). The copied text is bounded as well.
  Vars v;
  const std::string tail(2000, 'v');
  for (int i = 0; i < 200; ++i) v.m->addVar("y", "%y[]%" + tail + std::to_string(i), ST::Proxy, MA::AddValue);
  const auto r = v.expand("%y[]%");
  ASSERT_EQ(r.size(), 200u);  // every value still gives its result
  // The last value is reached when the byte bound is already used up, so it is inserted as it is
  // and its leading reference stays unexpanded.
  EXPECT_EQ(r[199], "%y[]%" + tail + "199");
  // One walk over the list copies about 200 * 2,008 = 401,600 bytes, so 16 MiB are spent after
  // roughly 41 walks, far earlier than the count bound of 4,096 would stop them.
  EXPECT_LT(v.lines->got.size(), 64u);  // one line per expansion
}

TEST(ASXVariableManager, LongListsWithoutReferencesExpandWhole) {
  // The work bound never cuts an ordinary list: every value, and the
  // references behind the list expanded in each of them.
  Vars v;
  v.m->addVar("s", "example.com", ST::Proxy);
  const std::string group = "cn=" + std::string(90, 'g');
  // The size is chosen to stay within both bounds: 3,000 nested expansions are fewer than 4,096,
  // and 3,000 texts of about 100 bytes come to some 300 KB of the 16 MiB. A list beyond either
  // bound would no longer test this rule.
  for (int i = 0; i < 3000; ++i) v.m->addVar("g", group + std::to_string(i), ST::Proxy, MA::AddValue);
  const auto r = v.expand("%g[]%@%s%");
  ASSERT_EQ(r.size(), 3000u);
  EXPECT_EQ(r[0], group + "0@example.com");
  EXPECT_EQ(r[2999], group + "2999@example.com");
}

TEST(ASXVariableManager, WriteOnlyRule) {
  Vars v;
  v.m->addVar("__authPassword__", "s3cret", ST::Vesprin);
  v.at("BeforeAuth", def("copy", "%Vesprin:__authPassword__%"));
  v.at("BeforeAuth", def("__newPassword__", "%Vesprin:__authPassword__%"));
  auto empty = def("e", "x%Vesprin:__authPassword__%");
  empty.allowEmptySource = 1;
  v.at("BeforeAuth", empty);
  v.m->mapVariables("BeforeAuth");
  EXPECT_TRUE(v.logged(1, "Illegal use of write only variable (%__*Password__)!"));
  EXPECT_EQ(v.m->getSingleValueVariable("copy"), "");
  // The refusal covers the whole template. "copy" gets no variable, and "e" becomes empty without
  // its literal "x", existing at all only because allowEmptySource is set. __newPassword__
  // receives the value since its own name is write-only.
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"__newPassword__=s3cret", "e="}));
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "Overwrite(BeforeAuth): __newPassword__: '?\?\?'"));
  EXPECT_FALSE(v.anyLineContains("s3cret"));

  // Other spellings of the name read the same value, so they are refused too.
  for (const char* src : {"%Vesprin:__AUTHPASSWORD__%", "%Vesprin:__authPassword__[]%", "%Vesprin::__authPassword__:%",
                          "x%Vesprin:__authpassword__%y"}) {
    // Clearing the record makes every spelling log its own refusal; otherwise the line from an
    // earlier pass would satisfy the check.
    v.lines->got.clear();
    EXPECT_EQ(v.expand(src), Strings{}) << src;
    EXPECT_TRUE(v.logged(1, "Illegal use of write only variable (%__*Password__)!")) << src;
  }
  Strings collected;
  EXPECT_EQ(v.m->resolveSourceMultivalue("%Vesprin:__authPassword__[]%", 0, collected, "__AuthNewPassword__", false),
            (Strings{"s3cret"}));
  // The collection of user attributes looks at names only.
  EXPECT_EQ(v.m->resolveSourceMultivalue("%Vesprin:__AUTHPASSWORD__%", ST::LDAPUser, collected, "", false),
            (Strings{"s3cret"}));
  // A multi-value reference behind the password expands a text that holds it:
  // that nested expansion is masked in the log as well.
  v.m->addVar("tail", "t1", ST::Proxy);
  v.m->addVar("tail", "t2", ST::Proxy, ASXVariable::MultivalueAction::AddValue);
  EXPECT_EQ(v.m->resolveSourceMultivalue("%Vesprin:__AUTHPASSWORD__%-%tail[]%", ST::LDAPUser, collected, "", false),
            (Strings{"s3cret-t1", "s3cret-t2"}));
  for (const auto& r : v.lines->got) EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;

  // A value that smuggles a password reference into a nested expansion gets nothing.
  v.m->addVar("grp", "%Vesprin:__authPassword__%", ST::LDAPUser);
  // The outer template names no password, so it is accepted; the reference arrives with the value
  // of grp and is refused in the nested expansion. That value still counts as one result, which is
  // why the list holds one empty text, without the brackets, instead of being empty.
  EXPECT_EQ(v.expand("[%LDAPUser:grp[]%]"), (Strings{""}));
  for (const auto& r : v.lines->got) EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;

  // The values a password definition maps stay masked in nested expansions too.
  Vars p;
  p.m->setLDAPUserAttributeResponse({"pw=topsecret"});
  // "pw" is an ordinary name, so nothing in the source calls for masking. It is the write-only
  // destination that has to hide the value in the outer and in the nested expansion lines.
  p.at("BeforeSync", def("__authNewPassword__", "%LDAPUser:pw[]%!"));
  p.m->mapVariables("BeforeSync");
  EXPECT_EQ(p.m->getSingleValueVariable("__authNewPassword__"), "topsecret!");
  ASSERT_FALSE(p.lines->got.empty());
  for (const auto& r : p.lines->got) EXPECT_EQ(r.text.find("topsecret"), std::string::npos) << r.text;
  EXPECT_EQ(p.dump()[1], "Var %Proxy:__authNewPassword__%(BeforeSync [C10]) = '?\?\?'");
}

// ---------------------------------------------------------------------------
// Mapping points

TEST(ASXVariableManager, DirectMappingOfMultipleValues) {
  Vars v;
  v.m->setLDAPUserAttributeResponse({"mail=m1", "mail=m2"});
  v.at("BeforeSync", def("first", "%LDAPUser:mail%"));
  v.at("BeforeSync", def("all", "%LDAPUser:mail[]%"));
  v.m->addVar("all", "old", ST::Proxy);
  v.m->mapVariables("BeforeSync");
  // "first" has no brackets and takes only m1. For "all" the first value replaces "old" and m2 is
  // then appended; overwriting again for each value would leave just m2. The log line for m2
  // nevertheless names the action Overwrite.
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"first=m1", "all=m1", "all=m2"}));
  EXPECT_EQ(v.lines->got.front().text, "----- Map Variables start (BeforeSync) -----");
  EXPECT_EQ(v.lines->got.back().text, "----- Map Variables done -----");
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "Overwrite(BeforeSync): all: 'm2'"));
  // Mapped variables carry their definition.
  EXPECT_EQ(v.m->variables().back().definition, &v.points[0].variables[1]);
}

TEST(ASXVariableManager, DirectMappingEdgeCases) {
  Vars v;
  v.at("InAuth", def("none", "%LDAPUser:__GROUP__[]%"));
  auto allow = def("allow", "%LDAPUser:__GROUP__[]%");
  allow.allowEmptySource = 1;
  v.at("InAuth", allow);
  v.at("InAuth", def("", "unnamed"));
  auto del = def("gone", "x", MA::Delete);
  v.at("InAuth", del);
  auto other = def("other", "1");
  other.mappingType = 2;
  v.at("InAuth", other);
  v.m->addVar("gone", "y", ST::Proxy);
  v.m->mapVariables("InAuth");
  // Five definitions leave one variable. "none" has no value and is skipped, "allow" has none
  // either but may be empty, the unnamed one is only logged, "gone" deletes the existing entry,
  // and the definition with mapping type 2 sets nothing.
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"allow="}));
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "Overwrite(InAuth): : 'unnamed'"));
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "Delete(InAuth): gone: 'x'"));

  v.lines->got.clear();
  v.m->mapVariables("AfterSync");  // a point without definitions
  ASSERT_EQ(v.lines->got.size(), 2u);
  EXPECT_EQ(v.lines->got[1].text, "----- Map Variables done -----");

  Vars bad;
  bad.at("BeforeAuth", def("m", "v", 9));
  try {
    bad.m->mapVariables("BeforeAuth");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "multivalueAction value: 9 is not supported!");
  }
  // The mapping line is written before the list refuses action 9, and it starts at the parenthesis
  // because that action has no name to print.
  EXPECT_TRUE(bad.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "(BeforeAuth): m: 'v'"));
}

TEST(ASXVariableManager, OneToOneImport) {
  Vars v;
  v.m->addVar("a", "1", ST::Proxy);
  v.m->addVar("__hidden__", "h", ST::Proxy);
  v.m->addVar("b", "x=y", ST::Proxy);
  v.m->addVar("c", "3", ST::Agent);
  v.at("AfterSync", def("ignored", "%Proxy:*%"));
  v.at("AfterSync", def("ignored", "Agent:*"));
  v.at("AfterSync", def("literal", "%Nope:*%"));  // no source name: an ordinary reference to nothing
  v.m->mapVariables("AfterSync");
  // The first import copies the Proxy variables onto the end of the same list, once each, and
  // leaves out __hidden__; the second adds the Agent's c. The definitions' own name "ignored" is
  // not used. "%Nope:*%" resolves to nothing, so no "literal" appears.
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"a=1", "__hidden__=h", "b=x=y", "a=1", "b=x=y", "c=3"}));
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "1:1 Import from 'Proxy:*'"));
  EXPECT_TRUE(v.logged(APXLogMask::URGENCY_EXT_VARIABLE_MAPPING, "1:1 Import from 'Agent:*'"));
}

AGWConfigVariable regexDef(const std::string& name, const std::string& source, const std::string& expression,
                           const std::string& formatter) {
  auto d = def(name, source);
  // Mapping type 1 selects the regular expression path, where def() leaves the type of the direct
  // mapping.
  d.mappingType = 1;
  d.expression = expression;
  d.formatter = formatter;
  return d;
}

TEST(ASXVariableManager, RegularExpressionMapping) {
  struct Case {
    const char* source;
    const char* expression;
    const char* formatter;
    Strings result;  // the Proxy variables "out" afterwards
  } cases[] = {
      {"abcd", "ab(.*)", "$1", {"out=cd"}},
      {"xyz", "ab(.*)", "$1", {}},
      {"jdoe", "^(.*)$", "$1.%Vesprin:authDomain%", {"out=jdoe.corp"}},
      {"jdoe", "(?<u>j)(?<rest>.*)", "${rest}-${u}", {"out=doe-j"}},
      {"jdoe", "^j", "", {"out=doe"}},
      {"%LDAPUser:v[]%", "^(b.*)", "[$1]", {"out=[b2]"}},   // the last hit decides
      {"%LDAPUser:v[]%", "%LDAPUser:p[]%", "X", {"out=X2"}},  // patterns from a template
      {"jdoe", "(\\w+)", "\\\\srv\\$1", {"out=\\\\srv\\jdoe"}},
      // A "$" that starts no group reference is a dollar sign.
      {"jdoe", "(\\w+)", "\\\\srv\\C$\\$1", {"out=\\\\srv\\C$\\jdoe"}},
      {"5", "(\\d+)", "cost: $1$", {"out=cost: 5$"}},
      {"jdoe", "(\\w+)", "$x-$1 $$2", {"out=$x-jdoe $2"}},
  };
  for (const auto& c : cases) {
    Vars v;
    v.m->addVar("authDomain", "corp", ST::Vesprin);
    v.m->setLDAPUserAttributeResponse({"v=b1", "v=a", "v=b2", "p=a", "p=b"});
    v.at("BeforeSync", regexDef("out", c.source, c.expression, c.formatter));
    // Every value is tested and each hit overwrites "out". With "^(b.*)" the values b1, a and b2
    // give [b1], no hit and [b2], so [b2] stays. With the patterns a and b, the value b2 has its
    // "b" replaced by X and keeps the rest, giving X2. A value without a hit sets nothing.
    v.m->mapVariables("BeforeSync");
    EXPECT_EQ(v.of(ST::Proxy), c.result) << c.source << " ~ " << c.expression;
  }
}

TEST(ASXVariableManager, FormatterIsExpandedOncePerDefinition) {
  Vars v;
  v.m->addVar("n", "1", ST::Proxy);
  v.m->addVar("in", "a", ST::Proxy, MA::AddValue);
  v.m->addVar("in", "b", ST::Proxy, MA::AddValue);
  // The formatter refers to the definition's own output; it is read before
  // the first value is mapped.
  v.at("BeforeSync", regexDef("n", "%in[]%", "(.+)", "${1}%n%"));
  v.m->mapVariables("BeforeSync");
  // The formatter becomes "${1}1" while n is still 1, so a gives a1 and b then overwrites it with
  // b1. Expanding it anew for each value would give "ba1". The braces are needed because "$1"
  // followed by the inserted digit would read as group 11.
  EXPECT_EQ(v.m->getMultiValueVariable("n", ST::Proxy), (Strings{"b1"}));
}

TEST(ASXVariableManager, InvalidRegularExpressionIsAConfigurationError) {
  Vars v;
  v.at("BeforeAuth", regexDef("out", "abc", "ab(", "$1"));
  try {
    v.m->mapVariables("BeforeAuth");
    ADD_FAILURE();
  } catch (const FormatError& e) {
    // The message has to lead an administrator to the definition, so it names the variable, the
    // point and the pattern as it was after expansion.
    EXPECT_NE(std::string(e.what()).find("variable 'out' (BeforeAuth)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'ab('"), std::string::npos) << e.what();
  }
  ASSERT_FALSE(v.lines->got.empty());
  bool level1 = false;
  for (const auto& r : v.lines->got) level1 |= (r.level == 1 && r.text.find("Configuration error") == 0);
  EXPECT_TRUE(level1);

  Vars w;
  // The pattern is valid and matches; the error comes from the unclosed group reference in the
  // replacement.
  w.at("BeforeAuth", regexDef("out", "abc", "(a)", "${1"));
  EXPECT_THROW(w.m->mapVariables("BeforeAuth"), FormatError);

  // A password definition's error text does not show its pattern.
  Vars h;
  // The open parenthesis makes the password itself an invalid pattern, so the failure has the
  // secret at hand when the error is reported.
  h.m->addVar("__authPassword__", "pw(", ST::Vesprin);
  h.at("BeforeAuth", regexDef("__authNewPassword__", "x", "%Vesprin:__authPassword__%", ""));
  EXPECT_THROW(h.m->mapVariables("BeforeAuth"), FormatError);
  EXPECT_FALSE(h.anyLineContains("pw("));
}

TEST(ASXVariableManager, ValuesAsVariables) {
  Vars v;
  auto d = def("pairs", "a=1;b=2;;c;d=x=y");
  d.useValuesAsVariables = 1;
  v.at("BeforeSync", d);
  v.m->mapVariables("BeforeSync");
  // The whole text is first stored under "pairs", then its pieces are added. The empty piece
  // between the two semicolons becomes a variable with an empty name and value, "c" gets an empty
  // value, and "d=x=y" splits at its first "=".
  EXPECT_EQ(v.of(ST::Proxy), (Strings{"pairs=a=1;b=2;;c;d=x=y", "a=1", "b=2", "=", "c=", "d=x=y"}));
}

// ---------------------------------------------------------------------------
// Directory attributes

TEST(ASXVariableManager, AttributeRequests) {
  Vars v;
  v.at("BeforeAuth", def("a", "%LDAPUser:memberOf[]%-%LDAPUser:mail%"));
  v.at("BeforeAuth", regexDef("b", "%LDAPUser:cn%", "%LDAPGroup:gx%", "%LDAPUser:sn%%LDAPUser:cn%"));
  v.at("BeforeSync", def("c", "%LDAPUser:cn% %LDAPGroup:description%"));
  v.at("BeforeSync", def("d", "%Vesprin:__authPassword__%|%LDAPGroup:hidden%"));
  // Names are gathered from source, expression and formatter. cn is referred to twice at
  // BeforeAuth and listed once for it; the BeforeSync definition then lists it again, so a name
  // can occur once per point.
  EXPECT_EQ(v.m->getLDAPUserAttributeRequest(), (Strings{"memberOf", "cn", "sn", "cn"}));
  EXPECT_FALSE(v.logged(1, "Illegal use of write only variable (%__*Password__)!"));
  // Collecting group attributes obeys the write-only rule, so the template with the password
  // reference is dropped and "hidden" is not requested. The user request before it is exempt from
  // the rule and logged no refusal.
  EXPECT_EQ(v.m->getLDAPGroupAttributeRequest(), (Strings{"gx", "description"}));
  EXPECT_TRUE(v.logged(1, "Illegal use of write only variable (%__*Password__)!"));
}

TEST(ASXVariableManager, AttributeResponses) {
  Vars v;
  v.m->setLDAPUserAttributeResponse({"mail=x", "mail=y", "cn", "sn=", "__GROUP__=g1"});
  v.m->setLDAPGroupAttributeResponse({"description=d", "bad"});
  EXPECT_EQ(v.of(ST::LDAPUser), (Strings{"mail=x", "mail=y", "__GROUP__=g1"}));
  EXPECT_EQ(v.of(ST::LDAPGroup), (Strings{"description=d"}));
  EXPECT_TRUE(v.logged(3, "Skipping invalid 'LDAPUserAttributeResponse' entry: 'cn'"));
  EXPECT_TRUE(v.logged(3, "Skipping invalid 'LDAPUserAttributeResponse' entry: 'sn='"));
  EXPECT_TRUE(v.logged(3, "Skipping invalid 'LDAPGroupAttributeResponse' entry: 'bad'"));

  auto toClient = def("mail", "");
  toClient.transmitDestination = 1;
  v.m->addVar("Mail", "mapped", ST::Proxy, MA::AddValue, &toClient);
  // The mapped Proxy value takes the place of both directory values, x and y, instead of joining
  // them. Results carry the name as it was requested, "MAIL", and a name without values adds no
  // entry.
  EXPECT_EQ(v.m->getLDAPUserAttributeResponse({"MAIL", "__GROUP__", "none"}),
            (Strings{"MAIL=mapped", "__GROUP__=g1"}));
}

// ---------------------------------------------------------------------------
// Profile forwarding

TEST(ASXVariableManager, ProfileForwarding) {
  Vars v;
  EXPECT_EQ(v.m->performProfileForwarding(), "");
  v.m->addVar("workstation", "vpn-17", ST::Vesprin);
  v.forwarding.push_back({"r0", "ASXProfile 509", "%Vesprin:nothing%", "("});  // never reached: no value
  v.forwarding.push_back({"r1", "ASXProfile 502", "%Vesprin:workstation%", "^vpn-"});
  v.forwarding.push_back({"r2", "ASXProfile 503", "%Vesprin:workstation%", "\\d+$"});
  EXPECT_EQ(v.m->performProfileForwarding(), "ASXProfile 502");
  // Removes r1, so the same workstation "vpn-17" now falls to r2, whose pattern finds the digits
  // at its end. Rule order decides when several would match.
  v.forwarding.erase(v.forwarding.begin() + 1);
  EXPECT_EQ(v.m->performProfileForwarding(), "ASXProfile 503");
  v.forwarding.back().expression = "^VPN";  // case counts
  EXPECT_EQ(v.m->performProfileForwarding(), "");
  // The literal source "x" always has a value, so this broken pattern is compiled, unlike the one
  // in r0. It is reached because r2 no longer matches.
  v.forwarding.push_back({"r3", "ASXProfile 504", "x", "[z"});
  EXPECT_THROW(v.m->performProfileForwarding(), FormatError);
}

// ---------------------------------------------------------------------------
// Transmission

TEST(ASXVariableManager, DomainPatterns) {
  struct Case {
    Strings patterns;
    const char* domain;
    bool match;
  } cases[] = {
      {{}, "anything", true},        {{"corp*"}, "corp", true},     {{"corp*"}, "Corp-East", true},
      {{"corp*"}, "xcorp", false},   {{"corp"}, "CORP", true},      {{"corp"}, "corp2", false},
      {{"a", "b*"}, "bee", true},    {{"a", "b*"}, "c", false},     {{""}, "", true},
      {{"*"}, "", true},
  };
  // An empty list matches any domain, whereas a list holding one empty pattern matches only the
  // empty domain. The star also stands for an empty rest, so "corp*" accepts "corp", but the text
  // before it must begin the domain, which rules out "xcorp".
  for (const auto& c : cases) {
    EXPECT_EQ(ASXVariableManager::isTransmitDestinationDomainMatch(c.patterns, c.domain), c.match) << c.domain;
  }
}

TEST(ASXVariableManager, TransmitSelection) {
  Vars v;
  auto toClient1 = def("homeDirPath", "");
  toClient1.transmitDestination = 1;
  auto toClient2 = def("web", "");
  toClient2.transmitDestination = 2;
  auto toCorpAgents = def("dept", "");
  toCorpAgents.transmitDestination = 8 | 1;
  // The domain list restricts the agents' bit alone: dept still goes to receiver 1 when the domain
  // is empty, but to receiver 8 only for domains starting with "corp".
  toCorpAgents.transmitDestinationDomains = {"corp*"};
  auto toAllAgents = def("uid", "");
  toAllAgents.transmitDestination = 8;

  v.m->addVar("homeDirPath", "/home/j", ST::Proxy, MA::Overwrite, &toClient1);
  v.m->addVar("web", "w", ST::Proxy, MA::Overwrite, &toClient2);
  v.m->addVar("dept", "d1", ST::Proxy, MA::AddValue, &toCorpAgents);
  v.m->addVar("dept", "d1", ST::Proxy, MA::AddValue, &toCorpAgents);  // duplicate text
  v.m->addVar("dept", "d2", ST::Proxy, MA::AddValue, &toCorpAgents);
  v.m->addVar("uid", "42", ST::Proxy, MA::Overwrite, &toAllAgents);
  v.m->addVar("mail", "dir", ST::LDAPUser, MA::Overwrite, &toClient1);  // directory values never go
  v.m->addVar("__DN__", "cn=j,dc=corp", ST::Proxy);
  v.m->addVar("__DN__", "cn=j,dc=ldap", ST::LDAPUser);
  v.m->addVar("OTPInUse", "1", ST::Proxy);
  v.m->addVar("QOTPState", "q", ST::Proxy);
  // A client's variables never pass for the service's second-factor values.
  v.m->addVar("OTPTypeInUse", "totp", ST::Vesprin);
  v.m->addVar("QOTPClient", "c", ST::WebGateway);
  v.m->addVar("xOTP", "no", ST::Proxy);
  v.m->addVar("OTPdir", "no", ST::LDAPUser);
  v.m->addVar("plain", "p", ST::Proxy);

  struct Case {
    uint32_t mask;
    const char* domain;
    bool unmapped;
    Strings result;
  } cases[] = {
      {1, "", false, {"homeDirPath=/home/j", "dept=d1", "dept=d2", "__DN__=cn=j,dc=corp"}},
      {1, "", true,
       {"homeDirPath=/home/j", "dept=d1", "dept=d2", "__DN__=cn=j,dc=corp", "OTPInUse=1", "QOTPState=q"}},
      {2, "", false, {"web=w", "__DN__=cn=j,dc=corp"}},
      {0, "", false, {"__DN__=cn=j,dc=corp"}},
      {8, "corp", false, {"dept=d1", "dept=d2", "uid=42", "__DN__=cn=j,dc=corp"}},
      {8, "Corp-East", false, {"dept=d1", "dept=d2", "uid=42", "__DN__=cn=j,dc=corp"}},
      {8, "xcorp", false, {"uid=42", "__DN__=cn=j,dc=corp"}},
      {8, "", false, {"uid=42", "__DN__=cn=j,dc=corp"}},
  };
  // The Proxy __DN__ goes out even with mask 0, while the directory's own __DN__ does not. The OTP
  // and QOTP names need includeUnmapped and the Proxy source, and xOTP fails because the prefix
  // must stand at the start. Both dept=d1 entries become one text.
  for (const auto& c : cases) {
    EXPECT_EQ(v.m->getTransmitVariables(c.mask, c.domain, c.unmapped), c.result)
        << "mask " << c.mask << " domain " << c.domain;
  }

  EXPECT_EQ(v.m->getSingleValueTransmitVariable("HomeDirPath", 1, ""), "/home/j");
  EXPECT_EQ(v.m->getSingleValueTransmitVariable("HomeDirPath", 2, ""), "");
  EXPECT_EQ(v.m->getSingleValueTransmitVariable("uid", 8, "any"), "42");
  EXPECT_EQ(v.m->getSingleValueTransmitVariable("mail", 1, ""), "");
  // Unlike getTransmitVariables, this lookup keeps duplicates, so d1 is returned twice.
  EXPECT_EQ(v.m->getMultiValueTransmitVariable("DEPT", 8, "corpX"), (Strings{"d1", "d1", "d2"}));
  EXPECT_EQ(v.m->getMultiValueTransmitVariable("dept", 8, "other"), Strings{});
  EXPECT_EQ(v.m->getMultiValueTransmitVariable("dept", 1, "other"), (Strings{"d1", "d1", "d2"}));
}

TEST(ASXVariableManager, MappedVariablesReachTheirReceivers) {
  // From the configuration to the reply: a definition with receiver bits
  // maps a directory value that then goes to the client and one domain.
  Vars v;
  auto d = def("mail", "%LDAPUser:mail%");
  d.transmitDestination = 1 | 8;
  d.transmitDestinationDomains = {"corp*"};
  v.at("BeforeSync", d);
  v.m->setLDAPUserAttributeResponse({"mail=j@corp"});
  v.m->mapVariables("BeforeSync");
  EXPECT_EQ(v.m->getTransmitVariables(1, "", false), (Strings{"mail=j@corp"}));
  EXPECT_EQ(v.m->getTransmitVariables(8, "corp-west", false), (Strings{"mail=j@corp"}));
  // The pattern does not accept "lab", and this request has no __DN__ that would go out
  // regardless, so the list is truly empty.
  EXPECT_EQ(v.m->getTransmitVariables(8, "lab", false), Strings{});
  const auto dump = v.dump();
  EXPECT_EQ(dump[1], "Var %Proxy:mail%(BeforeSync [C10]) = 'j@corp' Transmit: Vesprin, Agent (corp*)");
}

}  // namespace
}  // namespace asx
