#include "webconsole/mgmt/WebMgmtLogic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/WebMgmtLogicConfig.h"
#include "common/ldap/LDAPConnection.h"
#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "tests/support/FakeTokenService.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;
using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using test::FakeTokenService;

// A directory of fixed users, or one that fails as told.
struct FakeDirectory : UM {
  // Returned with their case as given, so matching a typed name without regard to case is left to
  // the code under test.
  std::vector<std::string> names;
  // Called before the list is built, so a function that throws takes the place of the answer.
  // Empty means the lookup succeeds.
  std::function<void()> failure;
  void connect() override {}
  std::vector<UMUser> getUsers() override {
    if (failure) failure();
    std::vector<UMUser> users;
    for (const auto& n : names) {
      UMUser u("VAM");
      u.name = n;
      users.push_back(u);
    }
    return users;
  }
  std::vector<UMGroup> getGroups() override { return {}; }
  void updateUserAMA(const UMUser&) override {}
  void updateGroupAMCA(const UMGroup&) override {}
  bool updateGroup(UMGroup&) override { return true; }
};

// The reply of the service to a verification.
DynToken reply(uint32_t status, uint32_t authStatus, const std::string& message,
               const std::vector<std::string>& groups) {
  // The user part is the same for every reply except for the groups. It says ALICE even when carol
  // or bob signs in, so those tests pass only if the typed name is looked up, not the one sent
  // back.
  DynToken user(UT::tokenID);
  user.setString(UT::eUser, std::string("ALICE"));
  user.setString(UT::ePassword, std::string(""));
  user.setStringArray(UT::eGroups, groups);
  user.setStringArray(UT::eSyncAttributes, std::vector<std::string>{"mail=alice@example.com"});
  user.setString(UT::eGivenName, std::string("Alice"));
  user.setString(UT::eSurname, std::string("Aliceson"));
  DynToken verdict(PT::tokenID);
  // The two codes are judged separately: 19 with authStatus 2 is an authentication failure that
  // quotes the message, 5 with authStatus 0 is a proxy failure that quotes the 5, and 0 with 0
  // goes on to the group check.
  verdict.setUInt(PT::eStatus, status);
  verdict.setUInt(PT::eAuthStatus, authStatus);
  verdict.setString(PT::eAuthMessage, message);
  verdict.setUInt(PT::eAuthPolicyValue, 0);
  DynToken out(MT::tokenID);
  out.setDynToken(MT::eSyncUserToken, user);
  out.setDynToken(MT::eProxyResponseToken, verdict);
  out.setDynTokenArray(MT::eDomainResponsesToken, std::vector<DynToken>{});
  return out;
}

class WebMgmtLogicTest : public ::testing::Test {
 protected:
  // Points ASX70_ROOT at the temporary directory, so the configuration file and session cache the
  // logic uses are the ones the tests write and look for there.
  WebMgmtLogicTest() : root_("ASX70_ROOT", dir_.path()) {
    std::filesystem::create_directories(dir_.file("conf"));
    std::filesystem::create_directories(dir_.file("db"));
    auto r = std::make_unique<test::SharedRecorder>();
    // The plain pointer is taken before the recorder is moved into log_, which owns it from then
    // on. It is good for as long as log_ keeps the target.
    lines_ = r.get();
    log_.addTarget(std::move(r));
    const auto& pki = test::TestPki::shared();
    settings_.syncClientPkcs12Name = pki.clientP12();
    settings_.syncClientPkcs12Password = pki.password();
    settings_.adminGroup = "admins";
    // One name in lower case and one capitalised, so case is ignored in both directions: ALICE
    // must find alice, and bob must find Bob.
    directory_->names = {"alice", "Bob"};
  }

  // The logic keeps its own copy of the settings, so later changes to s do not reach it. The clock
  // reads now_ at each call, so a test can move time under a living logic. It refers to the
  // fixture's log and clock and must not outlive the fixture.
  std::unique_ptr<WebMgmtLogic> logic(const MgmtSettings& s) {
    auto l = std::make_unique<WebMgmtLogic>(log_, s, [this] { return now_; });
    l->setDirectory(directory_);
    // Has to follow setDirectory(), which drops any lookups set before it.
    if (lookups_) l->setLookups(lookups_);
    return l;
  }

  // result, errorMessage and, on success, the session's user.
  struct Outcome {
    std::string result, message, sessionUser;
  };
  Outcome signIn(WebMgmtLogic& l, const webapi::NullableText& user, const webapi::NullableText& password,
                 const webapi::NullableText& type) {
    webapi::SignInRequest r;
    r.user = user;
    r.password = password;
    r.authType = type;
    const auto answer = l.signIn(r);
    // A null field becomes "<null>", so a test that expects an empty message also proves that the
    // message was set.
    Outcome o{answer->result.value_or("<null>"), answer->errorMessage.value_or("<null>"), ""};
    if (const auto* ok = dynamic_cast<const webapi::MgmtSignInResponse*>(answer.get())) {
      webapi::GenericResponse error;
      // Looks the new id up as a later operation would, which proves that the session is in the
      // table and not just named in the answer.
      const auto s = l.getMgmtSession(ok->sessionID, error);
      EXPECT_TRUE(s);
      if (s) o.sessionUser = s->user.value_or("");
      // Holds because no test that signs in through this helper writes an updateCheckOnLogin of 0.
      // Those that do call the logic directly.
      EXPECT_EQ(ok->updateCheckOnlogin, 1);
    } else {
      // Compares the exact dynamic type, so an answer of a derived type with extra fields would
      // fail here even though it converts to GenericResponse.
      EXPECT_EQ(typeid(*answer), typeid(webapi::GenericResponse)) << "a failure is a bare answer";
    }
    return o;
  }

  // A proxy sign-in against a listener that answers with answer.
  Outcome proxySignIn(MgmtSettings s, const std::string& user, const DynToken& answer,
                      std::vector<DynToken>* received = nullptr) {
    // The request is read before the reply goes out, so the client has finished its turn. The
    // reply is captured by reference, which holds because the wait below ends the exchange before
    // this function returns.
    FakeTokenService svc([&answer](TlsStream& t, FakeTokenService& f) {
      f.read(t);
      answer.send(t);
    });
    s.proxyPort = svc.port;
    auto l = logic(s);
    const Outcome o = signIn(*l, user, std::string("Passw0rd!"), std::string(WebMgmtLogic::kProxyAuth));
    // The service's error and received tokens are looked at only once its side is done. Reading
    // them earlier would race with the exchange.
    svc.done.wait();
    EXPECT_EQ(svc.error, "");
    if (received) *received = svc.received;
    return o;
  }

  // Declared before root_, whose initialiser uses its path. Members are built in order of
  // declaration, so swapping the two would read an unbuilt object.
  test::TempDir dir_;
  test::ScopedEnv root_;
  LogDispatcher log_;
  test::SharedRecorder* lines_ = nullptr;
  MgmtSettings settings_;
  // Shared with each logic made here, so a failure set later reaches them all, and its connection
  // state can still be read after proxySignIn() has destroyed its logic.
  std::shared_ptr<FakeDirectory> directory_ = std::make_shared<FakeDirectory>();
  std::shared_ptr<DirectoryLookups> lookups_;  // given to each logic when set
  TimePoint now_ = TimePoint(1'800'000'000s);
};

TEST_F(WebMgmtLogicTest, SignInOptions) {
  using V = std::vector<std::string>;
  // Internal authentication is offered when enable is not 0 and a default user is named. A
  // preferred value of 1 puts proxy first; 0, 2 and 7 put internal first. An enable of 2 is
  // offered here, while InternalSignIn expects a sign-in with it to be refused.
  struct Case {
    uint32_t enable;
    std::string user;
    uint32_t preferred;
    V types;
  } cases[] = {
      {0, "", 2, {"Proxy authentication"}},  // the defaults
      {1, "admin", 1, {"Proxy authentication", "Internal authentication"}},
      {1, "admin", 0, {"Internal authentication", "Proxy authentication"}},
      {1, "admin", 2, {"Internal authentication", "Proxy authentication"}},
      {1, "admin", 7, {"Internal authentication", "Proxy authentication"}},
      {2, "admin", 1, {"Proxy authentication", "Internal authentication"}},
      {1, "", 0, {"Proxy authentication"}},
      {0, "admin", 0, {"Proxy authentication"}},
  };
  for (const auto& c : cases) {
    MgmtSettings s = settings_;
    s.enableDefaultUser = c.enable;
    s.defaultUser = c.user;
    s.defaultAdminAuthType = c.preferred;
    // The logic is a temporary that is gone after this statement. The answer owns its data, so it
    // can be examined afterwards.
    const auto answer = logic(s)->getSignInOptions({});
    const auto* options = dynamic_cast<const webapi::GetSignInOptionsResponse*>(answer.get());
    ASSERT_TRUE(options);
    EXPECT_EQ(options->result, "SUCCESS");
    ASSERT_TRUE(options->authTypes);
    V types;
    for (const auto& t : *options->authTypes) types.push_back(t.value_or(""));
    EXPECT_EQ(types, c.types) << c.enable << " '" << c.user << "' " << c.preferred;
  }
}

TEST_F(WebMgmtLogicTest, InternalSignIn) {
  // The rows also fix the order of the checks: with password and type both null, the answer is
  // about the password, so the type is looked at later. User, password and type are compared with
  // regard to case, and an empty default password lets nobody in.
  struct Case {
    uint32_t enable;
    std::string defaultPassword;
    // Null and empty are separate rows with the same expected answer, since a request can carry
    // either.
    webapi::NullableText user, password, type;
    std::string result, message;
  } cases[] = {
      {1, "S3cret!", "admin", "S3cret!", "Internal authentication", "SUCCESS", ""},
      {0, "S3cret!", "admin", "S3cret!", "Internal authentication", "APX_AUTH", "Internal authentication failure"},
      {2, "S3cret!", "admin", "S3cret!", "Internal authentication", "APX_AUTH", "Internal authentication failure"},
      {1, "S3cret!", "admin", "S3cret", "Internal authentication", "APX_AUTH", "Internal authentication failure"},
      {1, "S3cret!", "Admin", "S3cret!", "Internal authentication", "APX_AUTH", "Internal authentication failure"},
      {1, "S3cret!", "admin", "s3cret!", "Internal authentication", "APX_AUTH", "Internal authentication failure"},
      {1, "", "admin", "x", "Internal authentication", "APX_AUTH", "Internal authentication failure"},
      {1, "S3cret!", "admin", std::nullopt, std::nullopt, "APX", "user or password are not set!"},
      {1, "S3cret!", "", "S3cret!", "Internal authentication", "APX", "user or password are not set!"},
      {1, "S3cret!", "admin", "", "Internal authentication", "APX", "user or password are not set!"},
      {1, "S3cret!", "admin", "S3cret!", std::nullopt, "APX", "authType not set!"},
      {1, "S3cret!", "admin", "S3cret!", "", "APX", "authType not set!"},
      {1, "S3cret!", "admin", "S3cret!", "internal authentication", "ERROR", "Invalid authentication type selcted"},
      {1, "S3cret!", "admin", "S3cret!", "proxy authentication", "ERROR", "Invalid authentication type selcted"},
      {1, "S3cret!", "admin", "S3cret!", "Windows authentication", "APX_AUTH", "Authentication failed!"},
  };
  for (const auto& c : cases) {
    MgmtSettings s = settings_;
    s.enableDefaultUser = c.enable;
    s.defaultUser = "admin";
    s.defaultPassword = c.defaultPassword;
    // A new logic for each row starts with no sessions, so the count below is exactly what this
    // one sign-in left.
    auto l = logic(s);
    const Outcome o = signIn(*l, c.user, c.password, c.type);
    const std::string label = c.user.value_or("-") + "/" + c.password.value_or("-") + "/" + c.type.value_or("-");
    EXPECT_EQ(o.result, c.result) << label;
    EXPECT_EQ(o.message, c.message) << label;
    EXPECT_EQ(o.sessionUser, c.result == "SUCCESS" ? "admin" : "") << label;
    EXPECT_EQ(l->sessions().size(), c.result == "SUCCESS" ? 1u : 0u) << label << ": a failure creates no session";
  }
  // Checked after all rows, so neither an accepted nor a refused sign-in may have put the password
  // in the log.
  EXPECT_THAT(lines_->all(), ::testing::Not(::testing::HasSubstr("S3cret!")));
}

TEST_F(WebMgmtLogicTest, ProxySignInSendsWhatTheServiceExpects) {
  std::vector<DynToken> received;
  // The admin group is second in the list, so a check of the first group alone would fail.
  const Outcome o = proxySignIn(settings_, "ALICE", reply(0, 0, "", {"staff", "admins"}), &received);
  EXPECT_EQ(o.result, "SUCCESS") << o.message << "\n" << lines_->all();
  EXPECT_EQ(o.sessionUser, "ALICE") << "the typed name, matched without regard to case";
  // Stops the test here if nothing arrived, because the next line takes the first element.
  ASSERT_EQ(received.size(), 1u);
  const DynToken& req = received[0];
  EXPECT_EQ(req.getUInt(MT::eClientType), 1u);
  const DynToken u = req.getDynToken(MT::eSyncUserToken);
  EXPECT_EQ(u.getUInt(UT::SyncType), 257u);
  EXPECT_EQ(u.getString(UT::eUser, true), "ALICE");
  EXPECT_EQ(u.getString(UT::ePassword, true), "Passw0rd!");
  EXPECT_EQ(u.getString(UT::eWorkstation, true), "WebEnroll");
  EXPECT_FALSE(u.has(UT::eSyncAttributes)) << "no variables";
  EXPECT_FALSE(u.has(UT::eOTPEnrollmentData));
  EXPECT_TRUE(lines_->has(7, "Ambrel Proxy authentication success."));
}

TEST_F(WebMgmtLogicTest, ProxySignInRefusals) {
  struct Case {
    // Compared exactly with each group of the reply: "Admins" and "admins2" do not count as
    // "admins". An empty setting matches nobody, not even a reply that holds an empty group name.
    std::string adminGroup;
    // Carol passes the service and the group check but is not in the directory, so she is refused
    // last. Bob is found as "Bob".
    std::string user;
    // A known authStatus is shown by name, so 2 ends the message with WRONG_PWD. One without a
    // name is shown as its number, as with 4242.
    DynToken answer;
    std::string result, message;
  } cases[] = {
      {"admins", "alice", reply(19, 2, "Invalid credentials", {}), "APX_AUTH",
       "Ambrel Proxy authentication failure: Invalid credentials WRONG_PWD"},
      {"admins", "alice", reply(19, 4242, "odd", {}), "APX_AUTH", "Ambrel Proxy authentication failure: odd 4242"},
      {"admins", "alice", reply(5, 0, "", {"admins"}), "APX", "Ambrel Proxy failure, rc: 5"},
      {"admins", "alice", reply(0, 0, "", {"Admins", "staff"}), "ERROR", "User is not member of admin group!"},
      {"admins", "alice", reply(0, 0, "", {"admins2"}), "ERROR", "User is not member of admin group!"},
      {"", "alice", reply(0, 0, "", {"", "admins"}), "ERROR", "User is not member of admin group!"},
      {"admins", "carol", reply(0, 0, "", {"admins"}), "ERROR", "User is not found in LDAP!"},
      {"admins", "bob", reply(0, 0, "", {"admins"}), "SUCCESS", ""},
  };
  for (const auto& c : cases) {
    MgmtSettings s = settings_;
    s.adminGroup = c.adminGroup;
    const Outcome o = proxySignIn(s, c.user, c.answer);
    EXPECT_EQ(o.result, c.result) << c.message;
    EXPECT_EQ(o.message, c.message);
  }
}

TEST_F(WebMgmtLogicTest, ProxySignInFailuresOnTheWay) {
  // Nobody listens.
  MgmtSettings s = settings_;
  // A port that was just found free, so the connection itself fails and no reply is ever judged.
  s.proxyPort = test::freeTcpPort();
  auto l = logic(s);
  Outcome o = signIn(*l, std::string("alice"), std::string("pw"), std::string(WebMgmtLogic::kProxyAuth));
  EXPECT_EQ(o.result, "APX_COMM");
  EXPECT_EQ(o.message, "Ambrel Proxy communication failed, rc: 1");

  // The directory fails or is not there yet: the handler's answers.
  directory_->failure = [] { throw LDAPError(49, "Invalid credentials"); };
  // The reply accepts the user and names the admin group, so the error can only come from the
  // directory lookup that follows.
  o = proxySignIn(settings_, "alice", reply(0, 0, "", {"admins"}));
  EXPECT_EQ(o.result, "ERROR");
  // The LDAP code is printed in hexadecimal: 49 is 3 * 16 + 1, hence 0x31.
  EXPECT_EQ(o.message, "SignIn failed: LDAP failed: Invalid credentials (0x31)");
  // A failed lookup also marks the shared directory as not connected and leaves the same text
  // there as its last error.
  EXPECT_FALSE(directory_->connected());
  EXPECT_EQ(directory_->lastError(), "SignIn failed: LDAP failed: Invalid credentials (0x31)");

  // An error that is not an LDAPError is answered with the plain "Error: " prefix and no code.
  directory_->failure = [] { throw Error("LDAP request failed with ResultCode: Unavailable"); };
  o = proxySignIn(settings_, "alice", reply(0, 0, "", {"admins"}));
  EXPECT_EQ(o.message, "Error: LDAP request failed with ResultCode: Unavailable");

  FakeTokenService svc([](TlsStream& t, FakeTokenService& f) {
    f.read(t);
    reply(0, 0, "", {"admins"}).send(t);
  });
  MgmtSettings early = settings_;
  early.proxyPort = svc.port;
  // Built by hand because logic() would attach a directory.
  WebMgmtLogic noDirectory(log_, early, [this] { return now_; });
  o = signIn(noDirectory, std::string("alice"), std::string("pw"), std::string(WebMgmtLogic::kProxyAuth));
  EXPECT_EQ(o.result, "ERROR");
  EXPECT_THAT(o.message, ::testing::StartsWith("Error: "));
  EXPECT_EQ(noDirectory.sessions().size(), 0u);
}

// With lookup connections, the user is looked up there (here a directory
// that knows only carol), and their failures answer as the shared one's.
TEST_F(WebMgmtLogicTest, ProxySignInLooksTheUserUpOnALookupConnection) {
  auto pooled = std::make_shared<FakeDirectory>();
  pooled->names = {"carol"};
  // The factory returns the same object at each call, so names and failures set on pooled apply to
  // whichever connection is used.
  lookups_ = std::make_shared<DirectoryLookups>([pooled] { return pooled; }, 2);
  Outcome o = proxySignIn(settings_, "Carol", reply(0, 0, "", {"admins"}));
  EXPECT_EQ(o.result, "SUCCESS") << o.message;
  // The shared directory knows alice, so this refusal shows that it is not asked when lookups are
  // set.
  o = proxySignIn(settings_, "alice", reply(0, 0, "", {"admins"}));
  EXPECT_EQ(o.message, "User is not found in LDAP!");

  pooled->failure = [] { throw LDAPError(49, "Invalid credentials"); };
  o = proxySignIn(settings_, "carol", reply(0, 0, "", {"admins"}));
  EXPECT_EQ(o.message, "SignIn failed: LDAP failed: Invalid credentials (0x31)");
  // The failure happened on a lookup connection but is recorded on the shared directory, where the
  // console's state is read.
  EXPECT_FALSE(directory_->connected());
  EXPECT_EQ(directory_->lastError(), "SignIn failed: LDAP failed: Invalid credentials (0x31)");
  // Three sign-ins, each through its own logic, used one connection: it is handed back and taken
  // again.
  EXPECT_EQ(lookups_->made(), 1u);

  // A directory set again drops the lookups made for the one before.
  FakeTokenService svc([](TlsStream& t, FakeTokenService& f) {
    f.read(t);
    reply(0, 0, "", {"admins"}).send(t);
  });
  MgmtSettings s = settings_;
  s.proxyPort = svc.port;
  auto again = logic(s);
  // The lookups attached by logic() do not know alice and still throw, so the success below is
  // possible only if this call removed them.
  again->setDirectory(directory_);
  o = signIn(*again, std::string("alice"), std::string("pw"), std::string(WebMgmtLogic::kProxyAuth));
  EXPECT_EQ(o.result, "SUCCESS") << "the shared directory knows alice: " << o.message;
  svc.done.wait();
}

// The configuration file down to the node of the update settings.
const std::string kUpdateNode =
    "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0]\n\n"
    "[HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0\\Update]\n\n";

TEST_F(WebMgmtLogicTest, UpdateCheckOnLoginFromTheConfigurationFile) {
  MgmtSettings s = settings_;
  s.enableDefaultUser = 1;
  s.defaultUser = "admin";
  s.defaultPassword = "pw";
  // Only a numeric 0 turns the check off. A missing value gives 1, and so does the quoted "0",
  // which is text and not a number.
  struct Case {
    std::string file;
    int32_t expected;
  } cases[] = {
      {"", 1},
      {kUpdateNode + "updateCheckOnLogin=0x0\n", 0},
      {kUpdateNode + "updateCheckOnLogin=0x1\n", 1},
      {kUpdateNode + "updateCheckOnLogin=\"0\"\n", 1},
  };
  for (const auto& c : cases) {
    test::writeFile(dir_.file("conf/asxprofiles.conf"), c.file);
    webapi::SignInRequest r;
    r.user = "admin";
    r.password = "pw";
    r.authType = WebMgmtLogic::kInternalAuth;
    // Calls the logic directly because the signIn() helper expects an update check of 1. The logic
    // is new for each row, so no value read earlier is carried over.
    const auto answer = logic(s)->signIn(r);
    const auto* ok = dynamic_cast<const webapi::MgmtSignInResponse*>(answer.get());
    ASSERT_TRUE(ok) << answer->errorMessage.value_or("");
    EXPECT_EQ(ok->updateCheckOnlogin, c.expected) << c.file;
    EXPECT_EQ(ok->errorMessage, "");
  }
}

// One console across changes of the file: the value read once is kept only
// while the file stays as it was.
TEST_F(WebMgmtLogicTest, UpdateCheckOnLoginFollowsChangesOfTheFile) {
  MgmtSettings s = settings_;
  s.enableDefaultUser = 1;
  s.defaultUser = "admin";
  s.defaultPassword = "pw";
  auto l = logic(s);
  auto updateCheck = [&] {
    webapi::SignInRequest r;
    r.user = "admin";
    r.password = "pw";
    r.authType = WebMgmtLogic::kInternalAuth;
    const auto answer = l->signIn(r);
    const auto* ok = dynamic_cast<const webapi::MgmtSignInResponse*>(answer.get());
    // A failed sign-in gives -1, which cannot be confused with the 0 or 1 of the setting.
    return ok ? ok->updateCheckOnlogin : -1;
  };
  const std::string path = dir_.file("conf/asxprofiles.conf");
  test::writeFile(path, kUpdateNode + "updateCheckOnLogin=0x0\n");
  EXPECT_EQ(updateCheck(), 0);
  // The file has not changed, so this asks for the value already held and must get the same one.
  EXPECT_EQ(updateCheck(), 0);
  // Replaced as the console writes it: same size, another file.
  WebMgmtLogicConfig::replaceConfigFile(kUpdateNode + "updateCheckOnLogin=0x1\n");
  EXPECT_EQ(updateCheck(), 1);
  // Rewritten in place by an editor.
  test::writeFile(path, kUpdateNode + "updateCheckOnLogin=0x00\n");
  // The text grew by one character, from 0x1 to 0x00, so the change shows in the size even if the
  // file's time is too coarse to tell.
  EXPECT_EQ(updateCheck(), 0);
  test::writeFile(path, "");
  // With the node gone the value returns to 1; the 0 read before must not survive.
  EXPECT_EQ(updateCheck(), 1);
  // A file that cannot be read fails the sign-in each time, as before.
  std::filesystem::remove(path);
  // A directory in the file's place cannot be read as a file, whatever rights the test runs with.
  std::filesystem::create_directory(path);
  EXPECT_EQ(updateCheck(), -1);
  // The second attempt shows that a failed read is not remembered as a value.
  EXPECT_EQ(updateCheck(), -1);
  std::filesystem::remove(path);
  test::writeFile(path, kUpdateNode + "updateCheckOnLogin=0x0\n");
  EXPECT_EQ(updateCheck(), 0);
}

TEST_F(WebMgmtLogicTest, LogoffAndSessionsAcrossARestart) {
  MgmtSettings s = settings_;
  s.enableDefaultUser = 1;
  s.defaultUser = "admin";
  s.defaultPassword = "pw";
  // Idle time allowed to a session; the 61 seconds added further down go just past it.
  s.sessionValidityMgmt = 60;
  auto l = logic(s);
  webapi::SignInRequest r;
  r.user = "admin";
  r.password = "pw";
  r.authType = WebMgmtLogic::kInternalAuth;
  const auto first = l->signIn(r);
  // A second session of the same user, which must outlive the logoff of the first.
  const auto second = l->signIn(r);
  const auto id1 = dynamic_cast<const webapi::MgmtSignInResponse&>(*first).sessionID;
  const auto id2 = dynamic_cast<const webapi::MgmtSignInResponse&>(*second).sessionID;
  // The id alone is enough to act in the session, so it must not appear in the log.
  EXPECT_THAT(lines_->all(), ::testing::Not(::testing::HasSubstr(*id1)));

  webapi::LogoffRequest off;
  off.sessionID = id1;
  auto answer = l->logoff(off);
  EXPECT_EQ(answer.result, "SUCCESS");
  EXPECT_EQ(answer.errorMessage, "");
  // The first logoff removed the session, so the same id is now unknown rather than expired.
  answer = l->logoff(off);
  EXPECT_EQ(answer.result, "SESSIONID");
  EXPECT_EQ(answer.errorMessage, "Invalid sessionID!");

  // Written before the restart, read by the next process, then gone.
  l->writeSessions();
  const std::string cache = dir_.file("db/WebMgmtSessionCache.db");
  ASSERT_TRUE(std::filesystem::exists(cache));
  // Moves the clock between the two processes, so the second logic finds the saved session 61
  // seconds old against a limit of 60.
  now_ += 61s;
  auto next = logic(s);
  // The constructor has loaded the cache and removed it, so the same sessions cannot be loaded
  // twice.
  EXPECT_FALSE(std::filesystem::exists(cache));
  off.sessionID = id2;
  answer = next->logoff(off);
  EXPECT_EQ(answer.errorMessage, "Session expired!") << "the downtime counted as idle time";
  // Only the second session was saved, as the first had been logged off. The refused logoff does
  // not remove it.
  EXPECT_EQ(next->sessions().size(), 1u) << "left for the sweep";
}

}  // namespace
}  // namespace asx::webconsole
