#include "common/json/NaxAuthenticatorServiceJsonSerializerContext.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

using Ctx = NaxAuthenticatorServiceJsonSerializerContext;

TEST(AuthenticatorJson, CheckVersionRequestWritesAllSeventeenMembers) {
  CheckVersionRequest r;
  r.hostname = "gw01";
  r.apxVersion = "7.0.5.21";
  EXPECT_EQ(Ctx::write(r),
            R"({"id":null,"partitionKey":null,"appID":null,"deviceID":null,"fcmToken":null,"appVersion":null,)"
            R"("androidRelease":null,"androidSDK":null,"iosVersion":null,"manufacturer":null,"brand":null,)"
            R"("product":null,"model":null,"hostname":"gw01","timeCreated":null,"timeLastChecked":null,)"
            R"("apxVersion":"7.0.5.21"})");
}

TEST(AuthenticatorJson, RequestGoldens) {
  ListDevicesRequest l;
  l.domainName = "corp";
  l.domainUUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  l.user = "";
  l.signature = "MEUCIQ+/x=";
  EXPECT_EQ(Ctx::write(l), R"({"domainName":"corp","domainUUID":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","user":"",)"
                           R"("ignoreCase":0,"signature":"MEUCIQ\u002B/x="})");

  OtpRequest o;
  o.domainName = "corp";
  o.user = "J\xC3\xBCrgen<&'`>";
  o.isEnrollment = "0";
  o.timeout = "28000";
  o.timestamp = "2";
  o.ws = "auth.example:8443";
  EXPECT_EQ(Ctx::write(o),
            R"({"domainName":"corp","domainUUID":null,"user":"J\u00FCrgen\u003C\u0026\u0027\u0060\u003E",)"
            R"("workstation":null,"syncUUID":null,"isEnrollment":"0","timeout":"28000","timestamp":"2",)"
            R"("ws":"auth.example:8443","signature":null})");

  PairAPXRequest p;
  p.timestamp = 29000000;
  EXPECT_EQ(Ctx::write(p), R"({"domainName":null,"domainUUID":null,"timestamp":29000000,"publicKey":null,)"
                           R"("apxVersion":null,"machineID":null,"hostname":null,"signature":null})");
}

TEST(AuthenticatorJson, ReadsAnswers) {
  EXPECT_FALSE(Ctx::read<CheckVersionResponse>("null").has_value());
  EXPECT_FALSE(Ctx::read<ListDevicesResponse>(" null ").has_value());

  const auto v = Ctx::read<CheckVersionResponse>(R"({"status":2,"statusText":"update","extra":{"a":[1]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 2);
  EXPECT_EQ(v->statusText, "update");
  EXPECT_FALSE(v->statusHeader);

  // Names are case-sensitive: "Status" is an unknown member, status stays 0.
  const auto capital = Ctx::read<CheckVersionResponse>(R"({"Status":2})");
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->status, 0);

  const auto noList = Ctx::read<ListDevicesResponse>(R"({"status":0})");
  ASSERT_TRUE(noList);
  EXPECT_FALSE(noList->authDevices.has_value());

  const auto list = Ctx::read<ListDevicesResponse>(
      R"({"status":0,"statusText":null,"authDevices":[{"id":"d1","user":"u\u00E9","osVersion":"17"},{}]})");
  ASSERT_TRUE(list && list->authDevices);
  ASSERT_EQ(list->authDevices->size(), 2u);
  EXPECT_EQ((*list->authDevices)[0].user, "u\xC3\xA9");
  EXPECT_EQ((*list->authDevices)[0].osVersion, "17");
  EXPECT_FALSE((*list->authDevices)[1].id);
  EXPECT_TRUE(Ctx::read<ListDevicesResponse>(R"({"authDevices":[]})")->authDevices->empty());
}

TEST(AuthenticatorJson, RefusesWrongShapes) {
  for (const char* text : {R"({"status":"2"})", R"({"status":null})", R"({"status":2.5})", R"({"status":4294967296})",
                           R"({"statusText":5})", R"([1])", "", "{", R"("text")"}) {
    EXPECT_THROW(Ctx::read<CheckVersionResponse>(text), FormatError) << text;
  }
  EXPECT_THROW(Ctx::read<ListDevicesResponse>(R"({"authDevices":{}})"), FormatError);
  EXPECT_THROW(Ctx::read<ListDevicesResponse>(R"({"authDevices":[{"id":1}]})"), FormatError);
}

TEST(AuthenticatorJson, UnusedRecordsRoundTrip) {
  GetAnalyticsResponse g;
  g.status = 0;
  g.analytics.emplace();
  Analytics a;
  a.user = "u+1";
  a.result = -3;
  a.analyticsType = Analytics::AnalyticsType::AnalyticsUserMgmt;
  g.analytics->push_back(a);
  g.nrOfTotalPages = 4;
  const std::string text = Ctx::write(g);
  EXPECT_NE(text.find(R"("analyticsType":2})"), std::string::npos) << text;
  const auto back = Ctx::read<GetAnalyticsResponse>(text);
  ASSERT_TRUE(back && back->analytics && back->analytics->size() == 1);
  EXPECT_EQ((*back->analytics)[0].user, "u+1");
  EXPECT_EQ((*back->analytics)[0].result, -3);
  EXPECT_EQ((*back->analytics)[0].analyticsType, Analytics::AnalyticsType::AnalyticsUserMgmt);
  EXPECT_EQ(back->nrOfTotalPages, 4);

  EXPECT_EQ(Ctx::write(RemoveOTPDeviceRequest{}),
            R"({"domainName":null,"domainUUID":null,"authDeviceID":null,"signature":null})");
  EXPECT_EQ(Ctx::write(GetAnalyticsRequest{}), R"({"domainName":null,"domainUUID":null,"signature":null,"user":null,)"
                                               R"("ignoreCase":0,"rowsPerPage":0,"pageNr":0})");
  EXPECT_EQ(Ctx::read<RemoveOTPDeviceResponse>(R"({"status":1,"statusText":"gone"})")->statusText, "gone");
}

}  // namespace
}  // namespace asx
