#include "webapi/TalvexJsonSerializerContext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace asx::webapi {
namespace {

using json::Naming;
using Ctx = TalvexJsonSerializerContext;
namespace mp = boost::mp11;

const char* modeName(Naming m) { return m == Naming::Http ? "http" : "declared"; }

// name -> text, from a golden file of lines "Name {json}".
std::map<std::string, std::string> loadGolden(Naming mode) {
  const std::string path = test::sourceDir() + "/webapi/testdata/defaults." + modeName(mode) + ".txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    EXPECT_TRUE(out.emplace(line.substr(0, blank), line.substr(blank + 1)).second) << "repeated: " << line;
  }
  return out;
}

template <class F>
void forEachType(F f) {
  mp::mp_for_each<mp::mp_transform<mp::mp_identity, TalvexJsonTypes>>(f);
}

TEST(TalvexJsonDefaults, EveryTypeWritesItsGoldenTextAndReadsItBack) {
  for (Naming mode : {Naming::Http, Naming::Declared}) {
    SCOPED_TRACE(modeName(mode));
    const auto golden = loadGolden(mode);
    std::set<std::string> seen;
    forEachType([&](auto t) {
      using T = typename decltype(t)::type;
      const std::string name(TalvexJsonTypeName<T>::value);
      seen.insert(name);
      auto it = golden.find(name);
      ASSERT_NE(it, golden.end()) << "no golden line for " << name;
      const auto& info = Ctx::typeInfo<T>(mode);
      EXPECT_EQ(info.write(T{}), it->second) << name;
      EXPECT_EQ(info.write(info.read(it->second)), it->second) << name;
      if constexpr (json::detail::kIsDescribed<T>) {
        // A body that holds nothing leaves every member at its initial value.
        EXPECT_EQ(info.write(info.read("{}")), it->second) << name;
        EXPECT_EQ(info.write(info.read(R"({"notAMember":[1,{"x":null}]})")), it->second) << name;
      }
    });
    for (const auto& [name, text] : golden) EXPECT_TRUE(seen.count(name)) << "golden line for no type: " << name;
    EXPECT_EQ(seen.size(), golden.size());
  }
}

// Reads text as the named type and writes it back in the same mode, or gives
// "!" and the failure's text.
std::string readBack(const std::string& typeName, const std::string& text, Naming mode) {
  std::optional<std::string> out;
  forEachType([&](auto t) {
    using T = typename decltype(t)::type;
    if (TalvexJsonTypeName<T>::value != typeName) return;
    try {
      const auto& info = Ctx::typeInfo<T>(mode);
      out = info.write(info.read(text));
    } catch (const FormatError& e) {
      out = std::string("!") + e.what();
    }
  });
  if (!out) ADD_FAILURE() << "no type " << typeName;
  return out.value_or("");
}

struct ReadCase {
  const char* type;
  Naming mode;
  std::string input;
  std::string expected;  // written back in the same mode, or "!" and a part of the error text
};

void runReadCases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    const std::string got = readBack(c.type, c.input, c.mode);
    if (c.expected.rfind('!', 0) == 0) {
      EXPECT_EQ(got.rfind('!', 0), 0u) << c.type << " " << modeName(c.mode) << " accepted " << c.input << " -> " << got;
      EXPECT_NE(got.find(c.expected.substr(1)), std::string::npos)
          << c.type << " " << c.input << " -> " << got << "; wanted " << c.expected;
    } else {
      EXPECT_EQ(got, c.expected) << c.type << " " << modeName(c.mode) << " " << c.input;
    }
  }
}

const std::string kLogoffA = R"({"sessionID":"a"})";
const std::string kLogoffNull = R"({"sessionID":null})";
const Naming H = Naming::Http;
const Naming D = Naming::Declared;

TEST(TalvexJsonReader, NameMatchingByMode) {
  runReadCases({
      {"LogoffRequest", H, R"({"SESSIONID":"a"})", kLogoffA},
      {"LogoffRequest", H, R"({"sessionid":"a"})", kLogoffA},
      {"LogoffRequest", D, R"({"SESSIONID":"a"})", kLogoffNull},
      {"LogoffRequest", D, R"({"sessionID":"a"})", kLogoffA},
      // Of names that match, the last one counts.
      {"LogoffRequest", H, R"({"sessionID":"a","SessionId":"b"})", R"({"sessionID":"b"})"},
      {"LogoffRequest", D, R"({"sessionID":"a","SessionId":"b"})", kLogoffA},
      {"LogoffRequest", D, R"({"sessionID":"a","sessionID":"b"})", R"({"sessionID":"b"})"},
      // Declared capitals: HTTP mode takes either spelling, declared-name mode only its own.
      {"NotificationMessage", H, R"({"Timestamp":"2024-01-02T03:04:05Z","header":"h","TEXT":"t"})",
       R"({"timestamp":"2024-01-02T03:04:05Z","header":"h","text":"t","severity":0})"},
      {"NotificationMessage", D, R"({"timestamp":"2024-01-02T03:04:05Z","header":"h","Text":"t"})",
       R"({"Timestamp":"0001-01-01T00:00:00","Header":null,"Text":"t","severity":0})"},
      {"DomainInfo", H, R"({"IsDomainController":true,"domainfqdn":null})",
       R"({"isDomainController":true,"domainFqdn":null,"siteName":"","machineName":"","domainFunctionalLevel":"",)"
       R"("defaultNamingContext":"","domainControllerFunctionality":"","domainControllerTime":null})"},
      {"EnrollSignInRequest", H, R"({"Variables":["a=1"],"USER":"u"})",
       R"({"user":"u","password":null,"variables":["a=1"]})"},
      {"AuthWizardTestConnectionRequest", H, R"({"Hostname":"h","userDnSuffix":"ou=x","SessionID":"s"})",
       R"({"sessionID":"s","hostname":"h","port":null,"tlsMode":null,"userMode":null,"systemUserDn":null,)"
       R"("systemUserPassword":null,"userDnSuffix":"ou=x"})"},
      // Unknown members never fail a read; a record without members reads from any object.
      {"LogoffRequest", H, R"({"x":{"y":[1,2,{"z":null}]},"sessionID":"a","w":true})", kLogoffA},
      {"GetSignInOptionsRequest", H, R"({"sessionID":"x","a":[1]})", "{}"},
      {"RESULT", D, R"({"SUCCESS":"no"})", "{}"},
  });
}

TEST(TalvexJsonReader, NumbersFromStringsInHttpModeOnly) {
  const std::string lines42 = R"({"sessionID":null,"product":null,"nrOfLines":42})";
  runReadCases({
      {"GetLogRequest", H, R"({"nrOfLines":42})", lines42},
      {"GetLogRequest", H, R"({"nrOfLines":"42"})", lines42},
      {"GetLogRequest", H, R"({"nrOfLines":"\u0034\u0032"})", lines42},
      {"GetLogRequest", D, R"({"nrOfLines":42})", lines42},
      {"GetLogRequest", D, R"({"nrOfLines":"42"})", "!nrOfLines"},
      {"GetLogRequest", H, R"({"nrOfLines":"-3"})", R"({"sessionID":null,"product":null,"nrOfLines":-3})"},
      {"GetLogRequest", H, R"({"nrOfLines":"4x"})", "!nrOfLines"},
      {"GetLogRequest", H, R"({"nrOfLines":" 42"})", "!nrOfLines"},
      {"GetLogRequest", H, R"({"nrOfLines":""})", "!nrOfLines"},
      {"GetLogRequest", H, R"({"nrOfLines":"1.0"})", "!nrOfLines"},
      {"GetReportDataRequest", H, R"({"type":"1"})", R"({"sessionID":null,"type":1})"},
      {"GetUpdateInfoRequest", H, R"({"manualRequest":"1"})", R"({"sessionID":null,"manualRequest":1})"},
      {"GetUpdateInfoRequest", H, R"({"manualRequest":true})", "!manualRequest"},
      // Booleans and enumerations never come from strings.
      {"ListUsersRequest", H, R"({"includeQOTPWebServiceAttributes":"true"})", "!includeQOTPWebServiceAttributes"},
      {"ListUsersRequest", D, R"({"includeQOTPWebServiceAttributes":1})", "!includeQOTPWebServiceAttributes"},
      {"RegisterQOTPRequest", H, R"({"qotpReinit":"1"})", "!qotpReinit"},
      {"RegisterQOTPRequest", D, R"({"qotpReinit":"1"})", "!qotpReinit"},
      {"ServiceStatusEntry", H, R"({"qotpStatus":"3"})", "!qotpStatus"},
      // Texts never come from numbers or booleans.
      {"EnrollOTPRequest", H, R"({"otp":123456})", "!otp"},
      {"ListGroupsRequest", H, R"({"filterOnlyMgmtGroups":true})", "!filterOnlyMgmtGroups"},
      {"ListGroupsRequest", H, R"({"filterOnlyMgmtGroups":1})", "!filterOnlyMgmtGroups"},
      {"AuthWizardTestConnectionRequest", H, R"({"port":389})", "!port"},
      {"SignInRequest", H, R"({"user":{"a":1}})", "!user"},
  });
}

TEST(TalvexJsonReader, NumberLimits) {
  const auto cfg = [](const std::string& n) {
    return R"({"sessionID":null,"includeQOTPWebServiceStatus":false,"clientBuildDate":null,"clientBuildNumber":)" + n +
           "}";
  };
  const auto lines = [](const std::string& n) { return R"({"sessionID":null,"product":null,"nrOfLines":)" + n + "}"; };
  runReadCases({
      {"GetConfigRequest", H, R"({"clientBuildNumber":4294967295})", cfg("4294967295")},
      {"GetConfigRequest", H, R"({"clientBuildNumber":"4294967295"})", cfg("4294967295")},
      {"GetConfigRequest", D, R"({"clientBuildNumber":0})", cfg("0")},
      {"GetConfigRequest", H, R"({"clientBuildNumber":4294967296})", "!out of range"},
      {"GetConfigRequest", H, R"({"clientBuildNumber":"4294967296"})", "!clientBuildNumber"},
      {"GetConfigRequest", H, R"({"clientBuildNumber":-1})", "!out of range"},
      {"GetConfigRequest", H, R"({"clientBuildNumber":"-1"})", "!clientBuildNumber"},
      {"GetConfigRequest", H, R"({"clientBuildNumber":18446744073709551616})", "!clientBuildNumber"},
      {"GetLogRequest", D, R"({"nrOfLines":2147483647})", lines("2147483647")},
      {"GetLogRequest", D, R"({"nrOfLines":-2147483648})", lines("-2147483648")},
      {"GetLogRequest", D, R"({"nrOfLines":2147483648})", "!out of range"},
      {"GetLogRequest", D, R"({"nrOfLines":-2147483649})", "!out of range"},
      {"GetLogRequest", H, R"({"nrOfLines":"2147483648"})", "!nrOfLines"},
      {"GetLogRequest", D, R"({"nrOfLines":1.5})", "!nrOfLines"},
      {"GetLogRequest", D, R"({"nrOfLines":1.0})", "!nrOfLines"},
      {"GetLogRequest", D, R"({"nrOfLines":1e2})", "!nrOfLines"},
      {"GetLogRequest", D, R"({"nrOfLines":1e400})", "!not valid JSON"},
      {"GetLogRequest", D, R"({"nrOfLines":null})", "!nrOfLines"},
      {"TimimgStat", D, R"({"timeTotal":4294967295})", R"({"name":null,"timeTotal":4294967295})"},
      // Enumeration values that name no enumerator read and write back unchanged.
      {"RegisterQOTPRequest", H, R"({"qotpReinit":7})", R"({"sessionID":null,"qotpReinit":7})"},
      {"RegisterQOTPRequest", D, R"({"qotpReinit":-5})", R"({"sessionID":null,"qotpReinit":-5})"},
      {"RegisterQOTPRequest", D, R"({"qotpReinit":2147483648})", "!out of range"},
      {"RegisterQOTPRequest", D, R"({"qotpReinit":null})", "!qotpReinit"},
      {"RegisterQOTPRequest", D, R"({"qotpReinit":1.5})", "!qotpReinit"},
      {"QOTPStatus", D, "9", "9"},
  });
}

TEST(TalvexJsonReader, EscapesInBothModes) {
  const std::string in = R"({"sessionID":"\u00e9\n\t\"\\\/\ud83d\ude00\u0001<&>'+`\u00E9"})";
  runReadCases({
      {"LogoffRequest", H, in, "{\"sessionID\":\"\xC3\xA9\\n\\t\\\"\\\\/\xF0\x9F\x98\x80\\u0001<&>'+`\xC3\xA9\"}"},
      {"LogoffRequest", D, in,
       R"({"sessionID":"\u00E9\n\t\u0022\\/\uD83D\uDE00\u0001\u003C\u0026\u003E\u0027\u002B\u0060\u00E9"})"},
      {"LogoffRequest", H, "{\"sessionID\":\"\xC3\xA9\"}", "{\"sessionID\":\"\xC3\xA9\"}"},
      {"LogoffRequest", D, "{\"sessionID\":\"\xC3\xA9\"}", R"({"sessionID":"\u00E9"})"},
      // A lone surrogate, invalid UTF-8 and a raw control character are not JSON.
      {"LogoffRequest", H, R"({"sessionID":"\ud800"})", "!not valid JSON"},
      {"LogoffRequest", H, "{\"sessionID\":\"\xFF\"}", "!not valid JSON"},
      {"LogoffRequest", H, "{\"sessionID\":\"a\nb\"}", "!not valid JSON"},
      {"LogoffRequest", D, R"({"sessionID":"\x41"})", "!not valid JSON"},
  });
}

TEST(TalvexJsonReader, DateTimes) {
  const auto read = [](const std::string& v) {
    return R"({"sessionID":null,"notificationsClearedTime":)" + v + R"(,"notificationsReadTime":"0001-01-01T00:00:00"})";
  };
  const auto dc = [](const std::string& v) {
    return R"({"isDomainController":false,"domainFqdn":"","siteName":"","machineName":"","domainFunctionalLevel":"",)"
           R"("defaultNamingContext":"","domainControllerFunctionality":"","domainControllerTime":)" +
           v + "}";
  };
  runReadCases({
      {"SetNotificationsInfoRequest", H, read(R"("2024-03-05T07:08:09Z")"), read(R"("2024-03-05T07:08:09Z")")},
      {"SetNotificationsInfoRequest", D, read(R"("2024-03-05T07:08:09.5000000Z")"), read(R"("2024-03-05T07:08:09.5Z")")},
      {"SetNotificationsInfoRequest", D, read(R"("2024-03-05T07:08:09.1234567")"), read(R"("2024-03-05T07:08:09.1234567")")},
      {"SetNotificationsInfoRequest", D, read(R"("2024-03-05")"), read(R"("2024-03-05T00:00:00")")},
      {"SetNotificationsInfoRequest", D, read(R"("2024-03-05T01:00:00+02:00")"), read(R"("2024-03-04T23:00:00Z")")},
      {"SetNotificationsInfoRequest", D, read(R"("9999-12-31T23:59:59.9999999Z")"),
       read(R"("9999-12-31T23:59:59.9999999Z")")},
      {"SetNotificationsInfoRequest", D, read(R"("yesterday")"), "!notificationsClearedTime"},
      {"SetNotificationsInfoRequest", D, read(R"("2024-02-30T00:00:00Z")"), "!notificationsClearedTime"},
      {"SetNotificationsInfoRequest", H, read("1709622489"), "!notificationsClearedTime"},
      {"SetNotificationsInfoRequest", H, read("null"), "!notificationsClearedTime"},
      {"DomainInfo", H, R"({"domainControllerTime":null})", dc("null")},
      {"DomainInfo", H, R"({"domainControllerTime":"2024-03-05T07:08:09Z"})", dc(R"("2024-03-05T07:08:09Z")")},
      {"DomainInfo", H, R"({"domainControllerTime":""})", "!DomainControllerTime"},
  });
}

TEST(TalvexJsonReader, NullListsRecordsAndDictionaries) {
  const auto members = [](const std::string& v) { return R"({"sessionID":null,"groupDN":null,"members":)" + v + "}"; };
  const auto login = [](const std::string& v) {
    return R"({"sessionID":null,"username":null,"password":null,"ldapConfig":)" + v + "}";
  };
  const std::string emptyLdap =
      R"({"hostname":null,"port":null,"tlsMode":null,"userMode":null,"systemUserDn":null,"systemUserPassword":null,)"
      R"("userDnSuffix":null})";
  const auto help = [](const std::string& v) {
    return R"({"co":null,"helpTexts":)" + v +
           R"(,"serviceStatus":null,"qotpStatus":0,"domainInfo":null,"wizardStatus":null,"result":"SUCCESS",)"
           R"("errorMessage":""})";
  };
  runReadCases({
      {"UpdateGroupMembersRequest", H, R"({"members":null})", members("null")},
      {"UpdateGroupMembersRequest", H, R"({})", members("null")},
      {"UpdateGroupMembersRequest", H, R"({"members":[]})", members("[]")},
      {"UpdateGroupMembersRequest", D, R"({"members":["a",null,""]})", members(R"(["a",null,""])")},
      {"UpdateGroupMembersRequest", H, R"({"members":"a"})", "!members"},
      {"UpdateGroupMembersRequest", H, R"({"members":{}})", "!members"},
      {"UpdateGroupMembersRequest", H, R"({"members":["a",1]})", "!members[1]"},
      {"AuthWizardTestLoginRequest", H, R"({"ldapConfig":null})", login("null")},
      {"AuthWizardTestLoginRequest", H, R"({"ldapConfig":{}})", login(emptyLdap)},
      {"AuthWizardTestLoginRequest", H, R"({"ldapConfig":[]})", "!ldapConfig"},
      {"AuthWizardTestLoginRequest", H, R"({"ldapConfig":{"port":1}})", "!ldapConfig.port"},
      {"RemoveManagementGroupRequest", H, R"({"removeMultipleManagementGroups":null})",
       R"({"sessionID":null,"userDN":null,"removeMultipleManagementGroups":null})"},
      {"RemoveManagementGroupRequest", H, R"({"removeMultipleManagementGroups":false})",
       R"({"sessionID":null,"userDN":null,"removeMultipleManagementGroups":false})"},
      {"RemoveManagementGroupRequest", H, R"({"removeMultipleManagementGroups":"true"})",
       "!removeMultipleManagementGroups"},
      // Dictionaries keep their order and their keys, null values included.
      {"GetConfigResponse", H, R"({"helpTexts":{"b|x":"1","A|y":null,"a|y":"3"}})",
       help(R"({"b|x":"1","A|y":null,"a|y":"3"})")},
      {"GetConfigResponse", H, R"({"helpTexts":{}})", help("{}")},
      {"GetConfigResponse", H, R"({"helpTexts":{"k":1}})", "!helpTexts.k"},
      {"GetConfigResponse", H, R"({"helpTexts":["k"]})", "!helpTexts"},
      // The body itself must be one JSON object.
      {"LogoffRequest", H, "null", "!expected an object, got null"},
      {"LogoffRequest", H, "[]", "!expected an object"},
      {"LogoffRequest", H, "\"x\"", "!expected an object"},
      {"LogoffRequest", H, "", "!not valid JSON"},
      {"LogoffRequest", H, "{", "!not valid JSON"},
      {"LogoffRequest", H, "{}{}", "!not valid JSON"},
      {"LogoffRequest", H, R"({"sessionID":"a",})", "!not valid JSON"},
      {"ListString", H, R"(["a",null])", R"(["a",null])"},
      {"ListString", H, "null", "null"},
  });
}

TEST(TalvexJsonReader, FailureNamesTheDeepPath) {
  runReadCases({
      {"ApplyConfigRequest", H, R"({"co":{"childs":{"LDAP":{"values":{"port":{"setInConfig":"yes"}}}}}})",
       "!co.childs.LDAP.values.port.setInConfig"},
      {"ListUsersResponse", H, R"({"users":[{},{"multipleConfigGroups":[null,7]}]})",
       "!users[1].multipleConfigGroups[1]"},
      {"EnrollSignInRequestFIDO2Phase2", H, R"({"fido2Assert":{"assertionResponse":{"signature":false}}})",
       "!fido2Assert.AssertionResponse.Signature"},
  });
}

TEST(TalvexJsonReader, NestingIsBoundedAlsoInsideAnyValue) {
  auto attribute = [](int levels) {
    return R"({"value":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(readBack("ConfigAttribute", attribute(json::kMaxDepth - 1), H).rfind('!', 0), std::string::npos);
  EXPECT_NE(readBack("ConfigAttribute", attribute(json::kMaxDepth), H).find("nested"), std::string::npos);
  EXPECT_NE(readBack("ConfigAttribute", attribute(200000), H).find("nested"), std::string::npos);
}

struct WriteCase {
  const char* label;
  std::function<std::string(Naming)> write;
  std::string http;
  std::string declared;  // "=" for the same as http
};

template <class T>
std::function<std::string(Naming)> writer(std::function<void(T&)> fill) {
  return [fill](Naming mode) {
    T v;
    fill(v);
    return Ctx::write(v, mode);
  };
}

TEST(TalvexJsonWriter, Cases) {
  const DateTime half = DateTime::fromParts(2024, 3, 5, 12, 30, 5, 5'000'000, DateTime::Kind::Utc);
  const DateTime whole = DateTime::fromParts(2024, 3, 5, 12, 30, 5, 0, DateTime::Kind::Utc);
  const std::vector<WriteCase> cases = {
      {"success", [](Naming m) { return Ctx::write(GenericResponse::success(), m); },
       R"({"result":"SUCCESS","errorMessage":""})", "="},
      {"error with null text", [](Naming m) { return Ctx::write(GenericResponse::error(std::nullopt), m); },
       R"({"result":"ERROR","errorMessage":null})", "="},
      {"error text escaping",
       [](Naming m) { return Ctx::write(GenericResponse::error("F\xC3\xBC<&>'+`\"\\\x01\x7F\t"), m); },
       "{\"result\":\"ERROR\",\"errorMessage\":\"F\xC3\xBC<&>'+`\\\"\\\\\\u0001\\u007F\\t\"}",
       R"({"result":"ERROR","errorMessage":"F\u00FC\u003C\u0026\u003E\u0027\u002B\u0060\u0022\\\u0001\u007F\t"})"},
      {"unsigned top bits", writer<ListGroupsResponse>([](auto& r) { r.enableMFA = 0xC0000000u; }),
       R"({"groups":null,"accountMgmtSource":null,"enableMFA":3221225472,"result":"SUCCESS","errorMessage":""})", "="},
      {"status -1 and editEnabled max",
       [](Naming m) {
         ServiceStatusEntry e(ServiceStatusEntry::Refreshing, std::string("x"));
         e.editEnabled = 4294967295u;
         e.qotpStatus = static_cast<QOTPStatus>(9);
         return Ctx::write(e, m);
       },
       R"({"status":-1,"msg":"x","productVersion":"","productBuildDate":"","editEnabled":4294967295,"qotpStatus":9})",
       "="},
      {"date-time fraction",
       writer<SetNotificationsInfoRequest>([&](auto& r) {
         r.notificationsClearedTime = half;
         r.notificationsReadTime = whole;
       }),
       R"({"sessionID":null,"notificationsClearedTime":"2024-03-05T12:30:05.5Z","notificationsReadTime":"2024-03-05T12:30:05Z"})",
       "="},
      {"null list, empty list, null element",
       writer<ListUsersResponse>([](auto& r) {
         r.users.emplace();
         r.users->emplace_back();
         r.users->push_back(UMUser2{});
         r.users->back()->multipleConfigGroups = std::vector<NullableText>{std::string("g1"), std::nullopt};
         r.users->back()->id = 1;
       }),
       R"({"users":[null,{"id":1,"dn":null,"objectGUID":null,"name":null,"uid":null,"statusIsAuthOK":false,)"
       R"("statusCode":0,"statusCodeText":null,"statusCodeExt":0,"statusMsg":null,"statusText":null,"statusTime":null,)"
       R"("statusSrc":null,"aspEnabled":null,"mfaType":null,"mfaTypeBitmap":null,"mfaTypeBitmapTooltip":null,)"
       R"("mfaStatus":null,"mfaStatusText":null,"mfaStatusTime":null,"mgmtGroup":null,"mgmtGroupOtpType":null,)"
       R"("mgmtProfileBitmap":null,"multipleConfigGroups":["g1",null],"qotpWSRegisterDate":null,)"
       R"("qotpWSLastAuthDate":null,"qotpWSDevice":null,"qotpWSAppVersion":null,"qotpWSOsVersion":null}],)"
       R"("hasQOTPUsers":false,"result":"SUCCESS","errorMessage":""})",
       "="},
      {"empty member list", writer<UMGroup2>([](auto& g) { g.members.emplace(); }),
       R"({"id":0,"dn":null,"objectGUID":null,"name":null,"mfaEnroll":null,"mfaUpdate":null,"mfaType":null,)"
       R"("otpDigits":null,"otpAlgorithm":null,"otpPeriod":null,"fido2rk":null,"mfaProfileBitmap":null,"asPwd":null,)"
       R"("members":[]})",
       "="},
      {"empty text apart from null", writer<AuthWizardTestConnectionResponse>([](auto& r) { r.status = ""; }),
       R"({"status":"","baseDn":null,"serverType":null,"userDnPrefix":null,"result":"ERROR","errorMessage":""})", "="},
      {"permission test passed", writer<MFAWizardPermissionTestResponse>([](auto& r) {
         r.result = "SUCCESS";
         r.errorMessage.reset();
         r.userTestMessage = "ok";
       }),
       R"({"userTestMessage":"ok","groupTestMessage":null,"result":"SUCCESS","errorMessage":null})", "="},
      {"numbers stay numbers", writer<MgmtSignInResponse>([](auto& r) {
         r.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
         r.updateCheckOnlogin = 1;
       }),
       R"({"sessionID":"0f8fad5b-d9cb-469f-a165-70867728950e","updateCheckOnlogin":1,"result":"SUCCESS","errorMessage":""})",
       "="},
      {"capital names lowered in HTTP mode only",
       writer<DomainInfo>([&](auto& d) {
         d.IsDomainController = true;
         d.DomainControllerTime = whole;
       }),
       R"({"isDomainController":true,"domainFqdn":"","siteName":"","machineName":"","domainFunctionalLevel":"",)"
       R"("defaultNamingContext":"","domainControllerFunctionality":"","domainControllerTime":"2024-03-05T12:30:05Z"})",
       R"({"IsDomainController":true,"DomainFqdn":"","SiteName":"","MachineName":"","DomainFunctionalLevel":"",)"
       R"("DefaultNamingContext":"","DomainControllerFunctionality":"","DomainControllerTime":"2024-03-05T12:30:05Z"})"},
      {"dictionary keys unchanged", writer<GetConfigResponse>([](auto& r) {
         r.helpTexts.emplace();
         (*r.helpTexts)["LDAP|port"] = "Port";
         (*r.helpTexts)["Abc"] = std::nullopt;
       }),
       R"({"co":null,"helpTexts":{"LDAP|port":"Port","Abc":null},"serviceStatus":null,"qotpStatus":0,)"
       R"("domainInfo":null,"wizardStatus":null,"result":"SUCCESS","errorMessage":""})",
       "="},
      {"log update", writer<LogUpdateMessage>([](auto& m) {
         m.type = "LOG_UPDATE";
         m.product = "Web Mgmt";
         m.sessionID = "s";
         m.newLines = std::vector<NullableText>{std::string("l\xC3\xA9")};
       }),
       "{\"type\":\"LOG_UPDATE\",\"product\":\"Web Mgmt\",\"sessionID\":\"s\",\"newLines\":[\"l\xC3\xA9\"]}",
       R"({"type":"LOG_UPDATE","product":"Web Mgmt","sessionID":"s","newLines":["l\u00E9"]})"},
      {"derived request puts its own members first",
       writer<AuthWizardVerifyUserDnSuffixRequest>([](auto& r) {
         r.userDnSuffix = "ou=people";
         r.sessionID = "s";
         r.baseDn = "dc=x";
       }),
       R"({"sessionID":"s","baseDn":"dc=x","hostname":null,"port":null,"tlsMode":null,"userMode":null,)"
       R"("systemUserDn":null,"systemUserPassword":null,"userDnSuffix":"ou=people"})",
       "="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.write(Naming::Http), c.http) << c.label;
    EXPECT_EQ(c.write(Naming::Declared), c.declared == "=" ? c.http : c.declared) << c.label;
  }
}

TEST(TalvexJsonAnswers, WrittenByTheTypeTheyWereMadeAs) {
  auto users = std::make_unique<ListUsersResponse>();
  users->hasQOTPUsers = true;
  std::unique_ptr<GenericResponse> answer = std::move(users);
  const std::string expected = R"({"users":null,"hasQOTPUsers":true,"result":"SUCCESS","errorMessage":""})";
  EXPECT_EQ(Ctx::write(*answer, Naming::Http), expected);
  EXPECT_EQ(Ctx::writeAnswer(*answer, Naming::Http), expected);

  // A failure answers a plain GenericResponse, none of the route's own members.
  answer = std::make_unique<GenericResponse>(GenericResponse::error("Session invalid"));
  answer->result = std::string(RESULT::SESSIONID);
  EXPECT_EQ(Ctx::write(*answer, Naming::Http), R"({"result":"SESSIONID","errorMessage":"Session invalid"})");

  const AuthWizardTestConnectionResponse failed;
  const GenericResponse& asBase = failed;
  EXPECT_EQ(Ctx::write(asBase, Naming::Http),
            R"({"status":null,"baseDn":null,"serverType":null,"userDnPrefix":null,"result":"ERROR","errorMessage":""})");
  // The mapping of the base alone writes the base's members.
  EXPECT_EQ(Ctx::get_GenericResponse().write(asBase), R"({"result":"ERROR","errorMessage":""})");

  struct Unlisted : GenericResponse {};
  EXPECT_THROW(Ctx::writeAnswer(Unlisted{}, Naming::Http), Error);
}

TEST(TalvexJsonAnswers, ResultCodes) {
  const std::vector<std::string_view> codes = {
      RESULT::SUCCESS,  RESULT::ERROR,    RESULT::LDAP_ERROR,        RESULT::SESSIONID,
      RESULT::APX_COMM, RESULT::APX,      RESULT::APX_AUTH,          RESULT::APX_AUTH_QOTP_REQ,
      RESULT::APX_AUTH_FIDO2_REQ,         RESULT::APX_AUTH_OTP_NOTIFICATION};
  const std::vector<std::string_view> texts = {"SUCCESS",  "ERROR", "LDAP_ERROR", "SESSIONID", "APX_COMM",
                                               "APX",      "APX_AUTH", "APX_AUTH_QOTP_REQ", "APX_AUTH_FIDO2_REQ",
                                               "APX_AUTH_OTP_NOTIFICATION"};
  EXPECT_EQ(codes, texts);
  EXPECT_EQ(Ctx::write(RESULT{}, Naming::Http), "{}");
  EXPECT_EQ(GenericResponse().result, "ERROR");
  EXPECT_EQ(GenericResponse::success().errorMessage, "");
  EXPECT_EQ(GenericResponse::error("x").result, "ERROR");
  EXPECT_EQ(GenericResponse::error("x").errorMessage, "x");
}

TEST(TalvexJsonContext, TypeResolutionAndAccessors) {
  const auto& ctx = Ctx::Default();
  EXPECT_EQ(&ctx, &Ctx::Default());
  EXPECT_EQ(ctx.GeneratedSerializerOptions(), Naming::Declared);

  const JsonTypeInfoBase* own = ctx.GetTypeInfo(typeid(ConfigObject));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->name(), "ConfigObject");
  EXPECT_EQ(own->options(), Naming::Declared);
  EXPECT_EQ(own, &Ctx::get_ConfigObject());
  EXPECT_EQ(&Ctx::get_ConfigObject(), &Ctx::get_ConfigObject());
  const JsonTypeInfoBase* http = ctx.GetTypeInfo(typeid(ConfigObject), Naming::Http);
  ASSERT_NE(http, nullptr);
  EXPECT_NE(http, own);
  EXPECT_EQ(http->options(), Naming::Http);

  EXPECT_EQ(ctx.GetTypeInfo(typeid(int64_t)), nullptr);
  EXPECT_EQ(ctx.GetTypeInfo(typeid(std::vector<std::string>)), nullptr);
  EXPECT_EQ(ctx.GetTypeInfo(typeid(ServiceStatusEntry::ServiceStatusEntryStatus)), nullptr);
  size_t covered = 0;
  forEachType([&](auto t) {
    using T = typename decltype(t)::type;
    const JsonTypeInfoBase* info = ctx.GetTypeInfo(typeid(T), Naming::Http);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name(), TalvexJsonTypeName<T>::value);
    EXPECT_EQ(info->type(), std::type_index(typeid(T)));
    ++covered;
  });
  EXPECT_EQ(covered, mp::mp_size<TalvexJsonTypes>::value);

  // The three accessors the console's own texts use.
  LogUpdateMessage m;
  m.type = "LOG_UPDATE";
  EXPECT_EQ(Ctx::get_LogUpdateMessage().write(m),
            R"({"type":"LOG_UPDATE","product":null,"sessionID":null,"newLines":null})");
  NotificationMessages n;
  n.msgs.push_back(NotificationMessage{DateTime::fromUnixSeconds(0), std::string("H"), std::nullopt, 2});
  EXPECT_EQ(Ctx::get_NotificationMessages().write(n),
            R"({"msgs":[{"Timestamp":"1970-01-01T00:00:00Z","Header":"H","Text":null,"severity":2}],)"
            R"("lastRead":"0001-01-01T00:00:00"})");
  EXPECT_EQ(Ctx::get_NotificationMessages().read(R"({"msgs":[{"timestamp":"1970-01-01T00:00:00Z"}]})")
                .msgs.at(0)
                .Timestamp,
            DateTime());
  // Erased writing gives the same text as typed writing.
  EXPECT_EQ(own->writeErased(&static_cast<const ConfigObject&>(ConfigObject{})),
            Ctx::get_ConfigObject().write(ConfigObject{}));
}

TEST(TalvexJsonContext, ThreadsShareTheMappings) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back([i, &out] {
      std::string all;
      forEachType([&](auto t) {
        using T = typename decltype(t)::type;
        const auto* info = Ctx::Default().GetTypeInfo(typeid(T), i % 2 ? Naming::Http : Naming::Declared);
        all += info ? info->writeErased(&static_cast<const T&>(T{})) : "?";
      });
      out[i] = all;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], out[i % 2]);
}

}  // namespace
}  // namespace asx::webapi
