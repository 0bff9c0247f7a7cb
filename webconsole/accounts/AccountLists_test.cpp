/*
 * Checks the user and group listings against a directory server that each suite's setup starts and
 * fills, with a new bed holding the account store for each test or table case. The first suite
 * pins exact JSON rows, filters, error answers and group pictures, and a suite derived from it
 * adds a stubbed cloud service for the device data. The last suite builds each listing a second
 * way, by collecting and sorting all users first, and requires identical text from both. Many
 * checks address rows by index, so the uids in the test data decide which user a check looks at.
 */
#include "webconsole/accounts/AccountLists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/HttpsStub.h"
#include "tests/support/TestPki.h"
#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/accounts/AccountTestBed.h"
#include "webconsole/accounts/ConfigGroupIndex.h"
#include "webconsole/accounts/UserRecord.h"

namespace asx::webconsole {
namespace {

using namespace testbed;
using webapi::TalvexJsonSerializerContext;

// Users of the status and second-factor cases, each with its stored value.
struct StoredUser {
  // A user with an empty ama exists in the directory but gets no entry in the store.
  const char* uid;
  const char* ama;  // "" for none
};
// The uids sort in array order, so row i of an unfiltered list belongs to kUsers[i]: u09 is
// rows[8] and u12 is rows[11]. A user inserted in the middle shifts those indexes in the tests
// below.
const StoredUser kUsers[] = {
    {"u01", ""},
    {"u02", "VAM1:A0:M:S1/0/0/;20260101120000;APX"},
    {"u03", "VAM1:A1:M:S0/2/0/m;20260102030405;APX"},
    {"u04", "VAM1:A0:M:S0/99/0/;;"},
    {"u05", "VAM1:A0:M:S0/2/0;20260101120000;APX"},
    {"u06", "VAM1:A0:Mu06;totp;6;SHA1;30;0;SEC,E;20260103000000;:"},
    {"u07", "VAM1:A0:Mu07;totp;6;SHA1;30;0;SEC,L;20260103000000;:"},
    {"u08", "VAM1:A0:Mu08;totp;6;SHA1;30;0;SEC,X;20260103000000;:"},
    {"u09", "VAM1:A0:Mu09;qotp;6;SHA1;30;0;SEC;SUPP,L;20260104000000;:"},
    {"u10", ""},
    {"u11", "VAM1:A0:M:S0/x/0/m;20260105000000;APX"},
    {"u12", "VAM1:A0:Mu12;qotp;6;SHA1;30;0;SEC;SUPP,E;20260104000000;:"},
};

// The bed's context with a cloud client of the stub.
AccountContext withCloud(const Bed& bed, const test::HttpsStub& stub) {
  // Each call makes a new client with newly generated keys, so no connection state carries over
  // from one context to the next.
  auto keys = std::make_shared<WebServiceEC>(bed.log);
  keys->GenerateKeys();
  WebService::Config c;
  c.domainName = "corp";
  c.domainUUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  c.address = stub.address();
  c.version = "7.0.5.21";
  c.queryCode = "q";
  // The stub presents a server certificate from the same TestPki, so this CA lets the client
  // verify the connection.
  c.caFile = test::TestPki::shared().caPem();
  // Works on a copy, which leaves the bed's own context and lists as they were.
  auto context = bed.context;
  context.cloud = std::make_shared<WebService>(bed.log, keys, c);
  // The configuration is needed twice: the client is constructed with it, and the listing passes
  // the copy in the settings to listDevices.
  context.settings.webServiceConfig = c;
  return context;
}

// The directory is shared by the tests of the suite, which only read it. What tests do change, the
// store and the management logic, lives in the bed that every test gets anew.
class AccountListsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new test::Slapd();
    // The organizational unit comes first in the LDIF because ldapadd adds entries in order and an
    // entry needs its parent to exist.
    std::string ldif = "dn: " + std::string(kEdge) + "\nobjectClass: organizationalUnit\nou: edge\n\n";
    for (const auto& u : kUsers) ldif += userLdif(u.uid);
    // g1 and g2 carry settings, g3 none, g4 settings again.
    ldif += groupLdif("g1", {"u06", "u10"}) + groupLdif("g2", {"u10"}) + groupLdif("g3", {"u01"}) +
            groupLdif("g4", {"u07"});
    // If the load fails, the tool's output is shown here, ahead of the row mismatches that would
    // follow from it.
    const auto r = test::ldapTool("ldapadd", *slapd_, {}, ldif);
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override { fill(bed_); }
  // Takes the bed as a parameter so that tests which build their own bed with other settings can
  // store the same values.
  static void fill(Bed& bed) {
    for (const auto& u : kUsers)
      if (*u.ama) bed.storeUser(u.uid, u.ama);
    // u10 is a member of both g1 and g2, and both have settings here, which produces the row with
    // multipleConfigGroups. g3 is left out, so its member u01 shows no management group.
    bed.storeGroup("g1", "VAM1:MFAType=totp;MFARequired=1;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd=1");
    bed.storeGroup("g2", "VAM1:ASPwd=0");
    bed.storeGroup("g4", "VAM1:MFAType=hotp;MFARequired=3;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;ASPwd=");
  }

  // Drops the QOTP flag; tests that care about it call listUsersInt themselves.
  std::vector<UMUser2Int> list(const std::string& filterDN = "", bool devices = false) {
    bool hasQOTP = false;
    return bed_.lists->listUsersInt(std::nullopt, filterDN, devices, hasQOTP);
  }
  // The parameter is the base type, so the directory record that UMUser2Int adds stays out of the
  // JSON.
  static std::string json(const webapi::UMUser2& row) {
    return TalvexJsonSerializerContext::write(row, json::Naming::Http);
  }

  static test::Slapd* slapd_;
  // Source 1 makes the bed read values from the account store, and the mask 0x5 includes the QOTP
  // bit 0x4.
  Bed bed_{*slapd_, 1, 0x5};
};
test::Slapd* AccountListsTest::slapd_ = nullptr;

// The rows as the wire shows them, by case; every member is checked.
TEST_F(AccountListsTest, GoldenRowsOfTheStatusFactorAndGroupCases) {
  // An expected row is joined from pieces in the order the serializer writes its members: head,
  // status, second factor, groups, and this tail. The tail is the same for all rows because no
  // device data is requested.
  const std::string rest = R"("qotpWSRegisterDate":"","qotpWSLastAuthDate":"","qotpWSDevice":"","qotpWSAppVersion":"","qotpWSOsVersion":""})";
  const std::string none = R"("mgmtGroup":"","mgmtGroupOtpType":"","mgmtProfileBitmap":"","multipleConfigGroups":null,)";
  const std::string noStatus = R"("statusIsAuthOK":false,"statusCode":1,"statusCodeText":"","statusCodeExt":0,"statusMsg":"","statusText":"",)";
  // A missing factor still gets the status text Unknown, while its other texts stay empty and the
  // tooltip is null.
  const std::string noFactor = R"("mfaType":"","mfaTypeBitmap":"","mfaTypeBitmapTooltip":null,"mfaStatus":"","mfaStatusText":"Unknown","mfaStatusTime":"",)";
  // objectGUID is expected to be empty, and name equals uid for these entries.
  auto head = [](int id, const std::string& uid) {
    return "{\"id\":" + std::to_string(id) + ",\"dn\":\"uid=" + uid + ",ou=edge,dc=example,dc=com\",\"objectGUID\":\"\",\"name\":\"" +
           uid + "\",\"uid\":\"" + uid + "\",";
  };
  const std::string pics = std::string(kBase) + "/pics/";
  // Covers u01 to u11; u12 is only counted here and is checked with the device data. As an example
  // of the mapping, u03's S0/2/0/m;20260102030405;APX becomes not OK, code 2, extended code 0,
  // message m, the time 2026.01.02 03:04:05 and the source APX.
  const std::string expected[] = {
      // No value at all.
      head(0, "u01") + noStatus + R"("statusTime":"","statusSrc":"","aspEnabled":"0",)" + noFactor + none + rest,
      // 1/0/0/ and an empty message.
      head(1, "u02") + R"("statusIsAuthOK":true,"statusCode":0,"statusCodeText":"SUCCESS","statusCodeExt":0,"statusMsg":"","statusText":"SUCCESS","statusTime":"2026.01.01 12:00:00","statusSrc":"APX","aspEnabled":"0",)" + noFactor + none + rest,
      // 0/2/0/m, with the account session password on.
      head(2, "u03") + R"j("statusIsAuthOK":false,"statusCode":2,"statusCodeText":"WRONG_PWD","statusCodeExt":0,"statusMsg":"m","statusText":"WRONG_PWD (m)","statusTime":"2026.01.02 03:04:05","statusSrc":"APX","aspEnabled":"1",)j" + noFactor + none + rest,
      // A code that names no status.
      head(3, "u04") + R"("statusIsAuthOK":false,"statusCode":99,"statusCodeText":"99","statusCodeExt":0,"statusMsg":"","statusText":"99","statusTime":"","statusSrc":"","aspEnabled":"0",)" + noFactor + none + rest,
      // Three fields: no status, though its time and source show.
      head(4, "u05") + noStatus + R"("statusTime":"2026.01.01 12:00:00","statusSrc":"APX","aspEnabled":"0",)" + noFactor + none + rest,
      // TOTP enrolled (E), in g1 alone.
      head(5, "u06") + noStatus + R"("statusTime":"","statusSrc":"","aspEnabled":"0","mfaType":"totp","mfaTypeBitmap":")" + pics + R"(TOTP_ENROLL_OK.png","mfaTypeBitmapTooltip":null,"mfaStatus":"E","mfaStatusText":"MFA Enrollment successful","mfaStatusTime":"2026.01.03 00:00:00","mgmtGroup":"g1","mgmtGroupOtpType":"totp","mgmtProfileBitmap":")" + pics + R"(TOTP_OPTION_HYPHEN_LOCK.png","multipleConfigGroups":null,)" + rest,
      // TOTP signed in (L), in g4.
      head(6, "u07") + noStatus + R"("statusTime":"","statusSrc":"","aspEnabled":"0","mfaType":"totp","mfaTypeBitmap":")" + pics + R"(TOTP_OK.png","mfaTypeBitmapTooltip":null,"mfaStatus":"L","mfaStatusText":"MFA Login successful","mfaStatusTime":"2026.01.03 00:00:00","mgmtGroup":"g4","mgmtGroupOtpType":"hotp","mgmtProfileBitmap":")" + pics + R"(HOTP_FORCE_HYPHEN_HYPHEN.png","multipleConfigGroups":null,)" + rest,
      // TOTP with another letter.
      head(7, "u08") + noStatus + R"("statusTime":"","statusSrc":"","aspEnabled":"0","mfaType":"totp","mfaTypeBitmap":")" + pics + R"(TOTP_ENROLL_NOK.png","mfaTypeBitmapTooltip":null,"mfaStatus":"X","mfaStatusText":"Unknown","mfaStatusTime":"2026.01.03 00:00:00",)" + none + rest,
      // QOTP without the device data: grey.
      head(8, "u09") + noStatus + R"("statusTime":"","statusSrc":"","aspEnabled":"0","mfaType":"qotp","mfaTypeBitmap":")" + pics + R"(QOTP_QUESTION_GRAY.png","mfaTypeBitmapTooltip":"Requesting status from QOTP web service...","mfaStatus":"L","mfaStatusText":"MFA Login successful","mfaStatusTime":"2026.01.04 00:00:00",)" + none + rest,
      // In two configuration groups.
      head(9, "u10") + noStatus + R"("statusTime":"","statusSrc":"","aspEnabled":"0",)" + noFactor + R"("mgmtGroup":null,"mgmtGroupOtpType":null,"mgmtProfileBitmap":")" + pics + R"(CONFIG_ALARM.png","multipleConfigGroups":["g1","g2"],)" + rest,
      // A damaged status: shown as none.
      head(10, "u11") + noStatus + R"("statusTime":"2026.01.05 00:00:00","statusSrc":"APX","aspEnabled":"0",)" + noFactor + none + rest,
  };
  const auto rows = list();
  // A fatal check, because the loop and the lines after it index into rows.
  ASSERT_EQ(rows.size(), std::size(kUsers));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(json(rows[i]), expected[i]) << kUsers[i].uid;
  // The damaged status does not cost the user its row or its directory record.
  EXPECT_EQ(rows[10].sourceUser.dn, "uid=u11,ou=edge,dc=example,dc=com");
  EXPECT_TRUE(bed_.lines->has(3, "uid=u11,ou=edge,dc=example,dc=com"));
  // Exactly one such line means that neither the unknown code 99 of u04 nor the three fields of
  // u05 is logged as unreadable.
  EXPECT_EQ(bed_.lines->count(3, "cannot be read"), 1u) << "only the damaged user";
}

TEST_F(AccountListsTest, FilterByDnAndTheQotpFlag) {
  // The flag depends on both the mask and the filter: u09 makes it true when listed with 0x5, but
  // not when the list holds u03 alone or when the mask is 0x1.
  struct Case {
    std::string filterDN;
    uint32_t enableMFA;
    size_t rows;
    bool hasQOTP;
  } cases[] = {
      {"", 0x5, std::size(kUsers), true},
      {"", 0x1, std::size(kUsers), false},  // QOTP not enabled
      {dnOf("uid=u09"), 0x5, 1, true},
      {dnOf("uid=u03"), 0x5, 1, false},
      {dnOf("uid=nobody"), 0x5, 0, false},
      {"UID=u03,ou=edge,dc=example,dc=com", 0x5, 0, false},  // exact text only
  };
  for (const auto& c : cases) {
    // The mask is fixed when a bed is built, so each case needs its own bed, filled again.
    Bed bed(*slapd_, 1, c.enableMFA);
    fill(bed);
    webapi::ListUsersRequest r;
    r.sessionID = bed.sessionID;
    r.filterDN = c.filterDN;
    // Matches no user on purpose: if the name were applied, the row counts below would drop to
    // zero.
    r.filterName = "ignored";
    const auto answer = bed.lists->listUsers(r);
    const auto* users = dynamic_cast<const webapi::ListUsersResponse*>(answer.get());
    // An error answer is a plain GenericResponse, so the cast yields null for it and the message
    // explains why.
    ASSERT_TRUE(users) << c.filterDN << ": " << *answer->errorMessage;
    ASSERT_EQ(users->users->size(), c.rows) << c.filterDN;
    EXPECT_EQ(users->hasQOTPUsers, c.hasQOTP) << c.filterDN;
    if (c.rows == 1) {
      // u09 is ninth in the full list but has id 0 here, since numbering starts after filtering.
      EXPECT_EQ((*users->users)[0]->id, 0) << "a filtered list counts from 0";
      EXPECT_EQ(*(*users->users)[0]->dn, c.filterDN);
    }
  }
}

TEST_F(AccountListsTest, SessionIsCheckedBeforeTheDirectory) {
  // No directory at all: only a valid session gets as far as asking for one.
  bed_.mgmt->setDirectory(nullptr);
  webapi::ListUsersRequest users;
  users.sessionID = "00000000-0000-0000-0000-000000000000";
  // This request gets no sessionID at all, and must be refused in the same way as one with an
  // unknown ID.
  webapi::ListGroupsRequest groups;
  EXPECT_EQ(TalvexJsonSerializerContext::writeAnswer(*bed_.lists->listUsers(users), json::Naming::Http),
            R"({"result":"SESSIONID","errorMessage":"Invalid sessionID!"})");
  EXPECT_EQ(TalvexJsonSerializerContext::writeAnswer(*bed_.lists->listGroups(groups), json::Naming::Http),
            R"({"result":"SESSIONID","errorMessage":"Invalid sessionID!"})");
  // With a valid session the same request gets past the check, so the answer changes from
  // SESSIONID to the error that directory() throws.
  users.sessionID = bed_.sessionID;
  EXPECT_EQ(TalvexJsonSerializerContext::writeAnswer(*bed_.lists->listUsers(users), json::Naming::Http),
            R"({"result":"ERROR","errorMessage":"Error: The directory connection is not ready yet!"})");
}

TEST_F(AccountListsTest, DirectoryAndStoreFailuresAnswerNoPartialList) {
  // A store whose Users table is gone: the listing fails as a whole.
  ASSERT_EQ(bed_.sql("DROP TABLE Users;"), "");
  webapi::ListUsersRequest r;
  r.sessionID = bed_.sessionID;
  const auto answer = bed_.lists->listUsers(r);
  EXPECT_EQ(*answer->result, "ERROR");
  EXPECT_THAT(*answer->errorMessage, ::testing::StartsWith("Error: "));
  // The type matters as much as the text: a ListUsersResponse here would mean that rows gathered
  // before the failure could reach the client.
  EXPECT_FALSE(dynamic_cast<const webapi::ListUsersResponse*>(answer.get()));
}

TEST_F(AccountListsTest, GroupsWithPicturesAndTheManagementFilter) {
  webapi::ListGroupsRequest r;
  r.sessionID = bed_.sessionID;
  r.filterOnlyMgmtGroups = "1";
  const auto answer = bed_.lists->listGroups(r);
  const auto* groups = dynamic_cast<const webapi::ListGroupsResponse*>(answer.get());
  ASSERT_TRUE(groups) << *answer->errorMessage;
  const std::string pics = std::string(kBase) + "/pics/";
  // g3 has no settings and is dropped, but its number is used up, so the ids are 0, 1 and 3. g2
  // stays because of its ASPwd=0 although it has no MFA type, and g4 stays because of its type
  // although its ASPwd is empty. Numbers missing from g2's stored value appear as "0" for
  // mfaEnroll and mfaUpdate, and as empty text elsewhere.
  EXPECT_EQ(TalvexJsonSerializerContext::writeAnswer(*groups, json::Naming::Http),
            R"({"groups":[)"
            R"({"id":0,"dn":"cn=g1,ou=edge,dc=example,dc=com","objectGUID":"","name":"g1","mfaEnroll":"1","mfaUpdate":"0","mfaType":"totp","otpDigits":"6","otpAlgorithm":"SHA1","otpPeriod":"30","fido2rk":"","mfaProfileBitmap":")" + pics + R"(TOTP_OPTION_HYPHEN_LOCK.png","asPwd":"1","members":["uid=u06,ou=edge,dc=example,dc=com","uid=u10,ou=edge,dc=example,dc=com"]},)"
            R"({"id":1,"dn":"cn=g2,ou=edge,dc=example,dc=com","objectGUID":"","name":"g2","mfaEnroll":"0","mfaUpdate":"0","mfaType":"","otpDigits":"","otpAlgorithm":"","otpPeriod":"","fido2rk":"","mfaProfileBitmap":")" + pics + R"(HYPHEN3_UNLOCK.png","asPwd":"0","members":["uid=u10,ou=edge,dc=example,dc=com"]},)"
            R"({"id":3,"dn":"cn=g4,ou=edge,dc=example,dc=com","objectGUID":"","name":"g4","mfaEnroll":"3","mfaUpdate":"0","mfaType":"hotp","otpDigits":"6","otpAlgorithm":"SHA1","otpPeriod":"","fido2rk":"","mfaProfileBitmap":")" + pics + R"(HOTP_FORCE_HYPHEN_HYPHEN.png","asPwd":"","members":["uid=u07,ou=edge,dc=example,dc=com"]}],)"
            R"("accountMgmtSource":"db","enableMFA":5,"result":"SUCCESS","errorMessage":""})");

  // Every group, and one by its DN.
  r.filterOnlyMgmtGroups = "true";
  auto all = bed_.lists->listGroups(r);
  const auto& listed = *dynamic_cast<const webapi::ListGroupsResponse&>(*all).groups;
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(*listed[2]->name, "g3");
  // A group without settings has no picture, whereas g2 above gets one for its single setting.
  EXPECT_EQ(*listed[2]->mfaProfileBitmap, "");
  r.filterDN = dnOf("cn=g4");
  // This assignment frees the answer that listed refers to, so listed must not be used from here
  // on.
  all = bed_.lists->listGroups(r);
  const auto& one = *dynamic_cast<const webapi::ListGroupsResponse&>(*all).groups;
  ASSERT_EQ(one.size(), 1u);
  // Unlike the management filter, the DN filter uses up no numbers, so the last group gets 0.
  EXPECT_EQ(one[0]->id, 0);
}

TEST_F(AccountListsTest, SourceNames) {
  // The value 7 stands for any source the code does not know, which is reported as disabled.
  for (const auto& [source, name] : std::vector<std::pair<uint32_t, std::string>>{
           {0, "disabled"}, {1, "db"}, {2, "ldap"}, {7, "disabled"}}) {
    // Nothing is stored in this bed: the source name depends only on the settings.
    Bed bed(*slapd_, source);
    webapi::ListGroupsRequest r;
    r.sessionID = bed.sessionID;
    const auto answer = bed.lists->listGroups(r);
    const auto* groups = dynamic_cast<const webapi::ListGroupsResponse*>(answer.get());
    ASSERT_TRUE(groups) << source << ": " << *answer->errorMessage;
    EXPECT_EQ(*groups->accountMgmtSource, name) << source;
  }
}

// The device data of the cloud service, its failure and its absence.
class AccountListsDevicesTest : public AccountListsTest {
 protected:
  // Uses this test's own bed, so the rows hold the same stored values as in the base suite and
  // differ only in device data.
  void useCloud() { lists_ = std::make_unique<AccountLists>(withCloud(bed_, stub_)); }
  std::vector<UMUser2Int> listWithDevices() {
    bool hasQOTP = false;
    return lists_->listUsersInt(std::nullopt, "", true, hasQOTP);
  }
  // Declared before lists_ and therefore destroyed after it, so the client is released while the
  // stub still exists.
  test::HttpsStub stub_{test::TestPki::shared().serverPem(), test::TestPki::shared().serverKey()};
  std::unique_ptr<AccountLists> lists_;
};

TEST_F(AccountListsDevicesTest, DeviceDataPicturesByTheServiceAnswer) {
  const std::string pics = std::string(kBase) + "/pics/";
  // The service names the user U09 while the directory has u09, so the match has to ignore letter
  // case. The device entry leaves out the last sign-in date and the system version, which must
  // come out as empty texts, not null.
  stub_.setReplies(R"({"/api/CheckVersion": {"status": 200, "body": "{\"status\":0}"},
    "/api/ListOTPDevices": {"status": 200, "body": "{\"status\":0,\"authDevices\":[{\"user\":\"U09\",\"registerDate\":\"2026-01-01\",\"device\":\"Pixel\",\"appVersion\":\"3.1\"}]}"}})");
  useCloud();
  // Brings the client into the connected state first; the pictures depend on that state as well as
  // on the device list.
  lists_->context().cloud->connectCheck();
  ASSERT_TRUE(lists_->context().cloud->connected()) << lists_->context().cloud->lastError();
  auto rows = listWithDevices();
  // A reference into rows, valid only until rows is assigned again for the failure case below.
  const auto& u09 = rows[8];
  EXPECT_EQ(*u09.mfaTypeBitmap, pics + "QOTP_OK.png");
  EXPECT_FALSE(u09.mfaTypeBitmapTooltip);
  EXPECT_EQ(*u09.qotpWSRegisterDate, "2026-01-01");
  EXPECT_EQ(*u09.qotpWSLastAuthDate, "");
  EXPECT_EQ(*u09.qotpWSDevice, "Pixel");
  EXPECT_EQ(*u09.qotpWSAppVersion, "3.1");
  EXPECT_EQ(*u09.qotpWSOsVersion, "");
  const auto& u12 = rows[11];  // qotp, no device at the service
  // Connected but unknown to the service: the alarm picture tells this apart from the red one for
  // a failed request, and u12 is enrolled only locally.
  EXPECT_EQ(*u12.mfaTypeBitmap, pics + "QOTP_ALARM_W.png");
  EXPECT_EQ(*u12.mfaTypeBitmapTooltip, "User does not exist in the QOTP web service");
  EXPECT_EQ(*u12.qotpWSDevice, "");
  EXPECT_EQ(*rows[5].mfaTypeBitmap, pics + "TOTP_ENROLL_OK.png") << "other types keep their pictures";

  // The service fails: every QOTP user gets the red picture with the client's error, the list still comes.
  stub_.setReplies(R"({"/api/ListOTPDevices": {"status": 500, "body": "no"}})");
  rows = listWithDevices();
  // No connectCheck runs in between, so it is the failed list request itself that ends the
  // connected state.
  EXPECT_FALSE(lists_->context().cloud->connected());
  for (const auto* r : {&rows[8], &rows[11]}) {
    EXPECT_EQ(*r->mfaTypeBitmap, pics + "QOTP_QUESTION_RED.png");
    // The comparison holds because no request is made after the listing, so lastError still has
    // the text that the rows took over.
    EXPECT_EQ(*r->mfaTypeBitmapTooltip, lists_->context().cloud->lastError());
    EXPECT_FALSE(r->mfaTypeBitmapTooltip->empty());
    EXPECT_EQ(*r->qotpWSDevice, "");
  }
}

// The bed's own lists have no cloud client, so asking for device data gives the same grey picture
// as not asking.
TEST_F(AccountListsDevicesTest, WithoutCloudClientTheDeviceRequestIsIgnored) {
  bool hasQOTP = false;
  const auto rows = bed_.lists->listUsersInt(std::nullopt, "", true, hasQOTP);
  // The flag comes from the stored factor type and does not need the service.
  EXPECT_TRUE(hasQOTP);
  EXPECT_EQ(*rows[8].mfaTypeBitmap, std::string(kBase) + "/pics/QOTP_QUESTION_GRAY.png");
  // The stub is running and could have answered, so an empty request log shows that nothing was
  // sent.
  EXPECT_TRUE(stub_.requests().empty());
}

}  // namespace
}  // namespace asx::webconsole

namespace asx::webconsole {
namespace {

using namespace testbed;
using webapi::TalvexJsonSerializerContext;

// The listing as it was made before its rows were made on arrival: every
// user first, sorted by UMUserComparer, then each row in turn, written whole.
std::string listedTheOldWay(Bed& bed, const AccountContext& context, const webapi::ListUsersRequest& r) {
  // Serves as the reference: it takes the users in one piece and shares neither the row buffer nor
  // its stored sort keys with AccountLists, so an ordering mistake there shows up as a difference.
  auto users = bed.directory->getUsers();
  std::sort(users.begin(), users.end(), UMUserComparer());
  const auto groups = bed.directory->getGroups();
  const ConfigGroupIndex index(groups);
  UserListing listing;
  listing.base = kBase;
  listing.qotpEnabled = (context.settings.enableMFA & AccountContext::kQOTP) != 0;
  listing.includeDevices = r.includeQOTPWebServiceAttributes && context.cloud;
  std::optional<ListDevicesResponse> devices;
  if (listing.includeDevices) {
    // Sends a device request of its own, so the stub must give the same reply twice for the two
    // results to be comparable.
    devices = context.cloud->listDevices(context.settings.webServiceConfig, "", 1);
    if (devices && devices->authDevices) listing.devices = &*devices->authDevices;
    listing.cloudConnected = context.cloud->connected();
    listing.cloudLastError = context.cloud->lastError();
  }
  listing.prepare(groups);
  webapi::ListUsersResponse answer;
  answer.users.emplace();
  int32_t id = 0;
  for (UMUser& u : users) {
    // A skipped user takes no id and does not set the QOTP flag, the same rule that the listing
    // follows.
    if (r.filterDN && !r.filterDN->empty() && *r.filterDN != u.dn) continue;
    if (listing.qotpEnabled && u.ama.otp.type == "qotp") answer.hasQOTPUsers = true;
    // Uses make where listUsers uses makeRow, so the comparison also shows that both build the
    // same row.
    answer.users->emplace_back(UserRecord::make(std::move(u), id++, listing, index, bed.log));
  }
  return TalvexJsonSerializerContext::writeAnswer(answer, json::Naming::Http);
}

// Users whose DNs the collation orders otherwise than their bytes (accents,
// letter case, digits), with values of every kind, in groups of both kinds.
class AccountListsSameAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new test::Slapd();
    std::string ldif = "dn: " + std::string(kEdge) + "\nobjectClass: organizationalUnit\nou: edge\n\n";
    // The values are written into the description attribute, where the cases with source 2 find
    // them. The cases with source 1 put the same values into the store instead.
    for (const auto& [uid, ama] : users()) {
      ldif += "dn: uid=" + uid + "," + kEdge + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
              "\nsn: x\n" + (ama.empty() ? "" : "description: " + ama + "\n") + "\n";
    }
    // Groups with their settings in the directory: cfg1 and cfg2 hold adam both.
    auto with = [](std::string group, const std::string& amca) {
      // An LDIF entry ends with a blank line. Cutting the last newline reopens the entry, so the
      // description is added to it and does not start a new one.
      return group.substr(0, group.size() - 1) + "description: " + amca + "\n\n";
    };
    // Zoe is in a group with settings and in plain, which has none, while adam is in two that have
    // settings. The posix group writes its member ZOE in capitals.
    ldif += with(groupLdif("cfg1", {"Zoe", "adam", "emile"}),
                 "VAM1:MFAType=totp;MFARequired=1;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd=1") +
            with(groupLdif("cfg2", {"adam"}), "VAM1:ASPwd=0") + groupLdif("plain", {"Zoe"}) +
            with(posixGroupLdif("posix", {"ZOE", "q1"}), "VAM1:MFAType=qotp;MFARequired=3;MFAUpdate=1;ASPwd=");
    const auto r = test::ldapTool("ldapadd", *slapd_, {}, ldif);
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // Apart from well-formed values, the list has a status with a letter for its code, one with only
  // three fields, a text that is no value at all, and users with none. Each of them must still
  // produce a row.
  static std::vector<std::pair<std::string, std::string>> users() {
    return {
        {"Zoe", "VAM1:A1:Mzoe;totp;6;SHA1;30;0;S,L;20260103000000;:S1/0/0/;20260101000000;APX"},
        {"zoey", ""},
        {"ZOË", "VAM1:A0:M:S0/2/0/bad pin;20260102030405;RADIUS"},
        {"adam", "VAM1:A0:Madam;hotp;6;SHA1;0;S,E;20260103000000;:S0/99/7/;;"},
        {"Adam2", "VAM1:A0:M:S0/x/0/m;20260105000000;APX"},
        {"emile", "VAM1:A1:Memile;fido2;u;c;k;1;t;s,F;20260103000000;:"},
        {"Émile", "VAM1:A0:M:S0/2/0;20260101120000;APX"},
        {"q1", "VAM1:A0:Mq1;qotp;6;SHA1;30;0;SEC;SUPP,L;20260104000000;:"},
        {"q2", "VAM1:A0:Mq2;qotp;6;SHA1;30;0;SEC;SUPP,E;20260104000000;:"},
        {"user10", "not a value"},
        {"user9", ""},
    };
  }
  static test::Slapd* slapd_;
};
test::Slapd* AccountListsSameAnswerTest::slapd_ = nullptr;

TEST_F(AccountListsSameAnswerTest, RowsMadeOnArrivalGiveTheSameBytes) {
  // One stub serves all cases; each case with a cloud client sets its own replies before
  // connecting.
  test::HttpsStub stub(test::TestPki::shared().serverPem(), test::TestPki::shared().serverKey());
  // Two entries match q1 when letter case is ignored, and one names no user. Both ways of listing
  // must choose the same device and cope with the nameless entry.
  const std::string devices = R"({"/api/CheckVersion": {"status": 200, "body": "{\"status\":0}"},
    "/api/ListOTPDevices": {"status": 200, "body": "{\"status\":0,\"authDevices\":[{\"user\":\"Q1\",\"device\":\"Pixel\"},{\"user\":\"q1\",\"device\":\"second\"},{\"device\":\"nobody\"}]}"}})";
  struct Case {
    const char* name;
    uint32_t source;
    uint32_t enableMFA;
    std::string filterDN;
    const char* cloud;  // the service's replies; nullptr: no cloud client
  } cases[] = {
      {"values in the directory", 2, 0x5, "", nullptr},
      {"values in the store", 1, 0x5, "", nullptr},
      {"no QOTP", 2, 0x1, "", nullptr},
      {"device data", 2, 0x5, "", devices.c_str()},
      {"the service fails", 2, 0x5, "", R"({"/api/ListOTPDevices": {"status": 500, "body": "no"}})"},
      {"one user by DN", 2, 0x5, "uid=émile," + std::string(kEdge), devices.c_str()},
      {"a DN nobody has", 2, 0x5, "uid=nobody," + std::string(kEdge), nullptr},
      {"source off", 0, 0x5, "", nullptr},
  };
  for (const auto& c : cases) {
    Bed bed(*slapd_, c.source, c.enableMFA);
    if (c.source == 1) {
      // Users without a value are skipped, so the store has no entry for them.
      for (const auto& [uid, ama] : users())
        if (!ama.empty()) bed.store->setAMA(uid, dnOf("uid=" + uid), "", ama);
      // cfg2 gets no settings in the store, so adam is in one configuration group here, and in two
      // when the settings come from the directory.
      bed.storeGroup("cfg1", "VAM1:MFAType=totp;MFARequired=1;MFAUpdate=0;ASPwd=1");
      bed.storeGroup("posix", "VAM1:ASPwd=1");
    }
    AccountContext context = bed.context;
    if (c.cloud) {
      stub.setReplies(c.cloud);
      context = withCloud(bed, stub);
      // The result is not checked: in the failing case both listings should see the same failed
      // state.
      context.cloud->connectCheck();
    }
    AccountLists lists(context);
    webapi::ListUsersRequest r;
    r.sessionID = bed.sessionID;
    r.filterDN = c.filterDN;
    // Set in every case, so those without a cloud client also check that the request for device
    // data is ignored.
    r.includeQOTPWebServiceAttributes = true;
    const auto answer = lists.listUsers(r);
    ASSERT_TRUE(dynamic_cast<const webapi::ListUsersResponse*>(answer.get())) << c.name << ": " << *answer->errorMessage;
    const std::string listed = TalvexJsonSerializerContext::writeAnswer(*answer, json::Naming::Http);
    // Compares the whole answer as text, which covers row order, ids and the QOTP flag at once.
    EXPECT_EQ(listed, listedTheOldWay(bed, context, r)) << c.name;
    // The same rows as the logic's own list.
    bool hasQOTP = false;
    // The second public way to the same rows, which keeps the directory record of each user.
    const auto rows = lists.listUsersInt(std::nullopt, c.filterDN, true, hasQOTP);
    const auto& users = *dynamic_cast<const webapi::ListUsersResponse&>(*answer).users;
    ASSERT_EQ(rows.size(), users.size()) << c.name;
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(TalvexJsonSerializerContext::write(static_cast<const webapi::UMUser2&>(rows[i]), json::Naming::Http),
                TalvexJsonSerializerContext::write(*users[i], json::Naming::Http))
          << c.name << " " << i;
    // A filtered list has at most one row, so the fixed positions below exist only in the full
    // list.
    if (c.filterDN.empty()) {
      // The class name is needed because the local variable users hides the static function
      // users().
      ASSERT_EQ(users.size(), AccountListsSameAnswerTest::users().size()) << c.name;
      // adam and Adam2 take rows 0 and 1 although A and a are far apart in byte order, which puts
      // emile at 2.
      EXPECT_EQ(rows[2].sourceUser.dn, "uid=emile," + std::string(kEdge)) << c.name;
      EXPECT_EQ(rows[3].sourceUser.dn, "uid=\u00e9mile," + std::string(kEdge)) << c.name << ": by collation, not bytes";
    }
  }
}

}  // namespace
}  // namespace asx::webconsole
