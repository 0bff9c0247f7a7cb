#include "webapi/ConfigMessages.h"

#include <gtest/gtest.h>

#include "webapi/TalvexJsonSerializerContext.h"

namespace asx::webapi {
namespace {

using json::Naming;
using Ctx = TalvexJsonSerializerContext;

ConfigAttribute entry(const std::string& name, json::Value value, json::Value def, json::Value orig, bool set) {
  ConfigAttribute a;
  a.name = name;
  a.value = std::move(value);
  a.defaultValue = std::move(def);
  a.origValue = std::move(orig);
  a.setInConfig = set;
  return a;
}

ConfigObject node(const std::string& name, bool set) {
  ConfigObject o;
  o.name = name;
  o.value = name;
  o.defaultValue = "";
  o.origValue = name;
  o.setInConfig = set;
  o.childs.emplace();
  o.values.emplace();
  return o;
}

// A tree with children and entries added out of alphabetical order, entries
// of each kind a configuration value takes, and names outside ASCII.
ConfigObject sampleTree() {
  ConfigObject root = node("ASXProfile Default", true);
  ConfigObject ldap = node("LDAP", true);
  ConfigObject servers = node("Servers", false);
  ConfigObject server = node("999_New LDAP server", false);
  server.values->insert_or_assign("host", entry("host", "ldap.example", "", "ldap.example", true));
  server.values->insert_or_assign("port", entry("port", 636, 389, 636, true));
  servers.childs->insert_or_assign("999_New LDAP server", server);
  ldap.childs->insert_or_assign("Servers", servers);
  root.childs->insert_or_assign("LDAP", ldap);
  root.childs->insert_or_assign("b", node("b", false));
  root.childs->insert_or_assign("A", node("A", false));
  root.childs->insert_or_assign("Gr\xC3\xBC\xC3\x9F" "e", node("Gr\xC3\xBC\xC3\x9F" "e", true));
  root.values->insert_or_assign(
      "zList", entry("zList", "a\nb", json::Value::array({"a", "b"}), json::Value::array({"a", "b"}), true));
  root.values->insert_or_assign("key", entry("key", "AAEC//4=", "", "AAEC//4=", true));
  root.values->insert_or_assign("aPassword", entry("aPassword", "{QLC8}x+y", "", "{QLC8}x+y", true));
  root.values->insert_or_assign("count", entry("count", -2147483648LL, 0, -2147483648LL, false));
  return root;
}

TEST(ConfigObjectJson, TreeWritesInInsertionOrderWithKeysUnchanged) {
  const std::string http = Ctx::write(sampleTree(), Naming::Http);
  EXPECT_EQ(http.rfind(R"({"name":"ASXProfile Default","value":"ASXProfile Default","defaultValue":"",)"
                       R"("origValue":"ASXProfile Default","setInConfig":true,"childs":{"LDAP":{"name":"LDAP",)",
                       0),
            0u)
      << http;
  // Children and entries in the order they were added, not sorted.
  const size_t ldap = http.find(R"("LDAP":{)");
  const size_t b = http.find(R"("b":{)");
  const size_t a = http.find(R"("A":{)");
  const size_t gross = http.find("\"Gr\xC3\xBC\xC3\x9F" "e\":{");
  ASSERT_NE(gross, std::string::npos) << http;
  EXPECT_LT(ldap, b);
  EXPECT_LT(b, a);
  EXPECT_LT(a, gross);
  EXPECT_NE(http.find(R"("values":{"zList":{"name":"zList","value":"a\nb","defaultValue":["a","b"],)"
                      R"("origValue":["a","b"],"setInConfig":true},"key":)"),
            std::string::npos)
      << http;
  EXPECT_NE(http.find(R"("port":{"name":"port","value":636,"defaultValue":389,"origValue":636,"setInConfig":true})"),
            std::string::npos);
  EXPECT_NE(http.find(R"("count":{"name":"count","value":-2147483648,)"), std::string::npos);
  EXPECT_NE(http.find(R"("childsToRemove":null})"), std::string::npos);

  const std::string declared = Ctx::write(sampleTree(), Naming::Declared);
  EXPECT_NE(declared.find(R"("Gr\u00FC\u00DFe":{)"), std::string::npos) << declared;
  EXPECT_NE(declared.find(R"("value":"{QLC8}x\u002By")"), std::string::npos) << declared;
}

TEST(ConfigObjectJson, TreesRoundTripInBothModes) {
  for (Naming mode : {Naming::Http, Naming::Declared}) {
    const std::string once = Ctx::write(sampleTree(), mode);
    const ConfigObject back = Ctx::read<ConfigObject>(once, mode);
    EXPECT_EQ(Ctx::write(back, mode), once);
    ASSERT_TRUE(back.childs);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *back.childs) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"LDAP", "b", "A", "Gr\xC3\xBC\xC3\x9F" "e"}));
    const auto* port = (*(*(*(*back.childs->find("LDAP"))->childs->find("Servers"))->childs->find("999_New LDAP server"))
                            ->values)
                           .find("port");
    ASSERT_TRUE(port && *port);
    EXPECT_EQ((*port)->origValue, json::Value(636));
  }
}

TEST(ConfigObjectJson, AnyValueMembersKeepWhatWasRead) {
  // Values of every JSON kind come back as they were sent: numbers beyond the
  // 32-bit range, fractions, objects with their member order, null.
  const std::string body =
      R"({"sessionID":"s","writeType":1,"co":{"name":"root","value":"renamed","defaultValue":"","origValue":"root",)"
      R"("setInConfig":true,"childs":{"x":null,"y":{"name":"y","value":5}},"values":{)"
      R"("big":{"name":"big","value":4294967295,"defaultValue":1.5,"origValue":{"z":[true,null],"a":"t"},"setInConfig":false},)"
      R"("nil":{"name":"nil","value":null,"defaultValue":false,"origValue":[],"setInConfig":true}},)"
      R"("childsToRemove":[{"name":"gone","value":"gone"},null]}})";
  const auto req = Ctx::read<ApplyConfigRequest>(body, Naming::Http);
  ASSERT_TRUE(req.co && req.co->values && req.co->childs && req.co->childsToRemove);
  EXPECT_EQ(req.co->value, json::Value("renamed"));
  const auto& big = **req.co->values->find("big");
  EXPECT_EQ(json::dump(big.value, Naming::Http), "4294967295");
  EXPECT_EQ(json::dump(big.defaultValue, Naming::Http), "1.5");
  EXPECT_EQ(json::dump(big.origValue, Naming::Http), R"({"z":[true,null],"a":"t"})");
  EXPECT_TRUE((*req.co->values->find("nil"))->value.is_null());
  EXPECT_FALSE(req.co->childs->find("x")->has_value());
  EXPECT_EQ((*req.co->childs->find("y"))->value, json::Value(5));
  ASSERT_EQ(req.co->childsToRemove->size(), 2u);
  EXPECT_EQ((*req.co->childsToRemove)[0]->name, "gone");
  EXPECT_FALSE((*req.co->childsToRemove)[1].has_value());

  const std::string again = Ctx::write(req, Naming::Http);
  EXPECT_EQ(Ctx::write(Ctx::read<ApplyConfigRequest>(again, Naming::Http), Naming::Http), again);
  EXPECT_NE(again.find(R"("origValue":{"z":[true,null],"a":"t"})"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("childs":{"x":null,"y":{"name":"y","value":5,"defaultValue":null,)"), std::string::npos);
}

TEST(ConfigObjectJson, NewObjectTravelsAsDeclaredTextInsideAnHttpAnswer) {
  ConfigObject tmpl = node("*", false);
  tmpl.name = "999_New variable";
  tmpl.values->insert_or_assign("text", entry("text", "\xC3\xA9<x>", "\xC3\xA9<x>", "", false));
  ConfigNewObjectResponse answer;
  answer.newObject = Ctx::get_ConfigObject().write(tmpl);
  EXPECT_EQ(answer.newObject->substr(0, 72),
            R"({"name":"999_New variable","value":"*","defaultValue":"","origValue":"*")");
  EXPECT_NE(answer.newObject->find(R"("value":"\u00E9\u003Cx\u003E")"), std::string::npos) << *answer.newObject;

  const std::string wire = Ctx::write(answer, Naming::Http);
  EXPECT_EQ(wire.substr(0, 40), R"({"newObject":"{\"name\":\"999_New variab)");
  EXPECT_NE(wire.find(R"(\"value\":\"\\u00E9\\u003Cx\\u003E\")"), std::string::npos) << wire;
  EXPECT_NE(wire.find(R"(,"result":"SUCCESS","errorMessage":""})"), std::string::npos);

  // The client reads the answer, then the object from its text.
  const auto got = Ctx::read<ConfigNewObjectResponse>(wire, Naming::Http);
  ASSERT_TRUE(got.newObject);
  const ConfigObject back = Ctx::get_ConfigObject().read(*got.newObject);
  EXPECT_EQ(Ctx::get_ConfigObject().write(back), *answer.newObject);
  EXPECT_EQ((*back.values->find("text"))->value, json::Value("\xC3\xA9<x>"));

  // Declared-name mode matches exactly: other capitals leave members initial.
  const ConfigObject other = Ctx::get_ConfigObject().read(R"({"Name":"n","VALUE":"v","setInConfig":true})");
  EXPECT_FALSE(other.name);
  EXPECT_TRUE(other.value.is_null());
  EXPECT_TRUE(other.setInConfig);
}

TEST(ConfigObjectJson, DeepTreesAreRefusedAsAWhole) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"name":"n","childs":{"c":)";
    s += "{}";
    for (int i = 0; i < levels; ++i) s += "}}";
    return s;
  };
  // Each level of the tree is two levels of JSON.
  EXPECT_NO_THROW(Ctx::read<ConfigObject>(nested(json::kMaxDepth / 2 - 1), Naming::Http));
  EXPECT_THROW(Ctx::read<ConfigObject>(nested(json::kMaxDepth / 2), Naming::Http), FormatError);
  const std::string wrongDeepInside = nested(10).replace(nested(10).find("{}"), 2, R"({"setInConfig":1})");
  try {
    Ctx::read<ConfigObject>(wrongDeepInside, Naming::Http);
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("childs.c.childs.c.childs.c.childs.c.childs.c.childs.c.childs.c.childs.c."
                                         "childs.c.childs.c.setInConfig"),
              std::string::npos)
        << e.what();
  }
}

TEST(ConfigObjectJson, RepeatedChildNamesKeepTheFirstPlaceAndTheLastValue) {
  const auto o = Ctx::read<ConfigObject>(R"({"childs":{"a":{"name":"1"},"b":null,"a":{"name":"2"}}})", Naming::Http);
  ASSERT_TRUE(o.childs);
  ASSERT_EQ(o.childs->size(), 2u);
  EXPECT_EQ(o.childs->begin()->first, "a");
  EXPECT_EQ(o.childs->begin()->second->name, "2");
}

TEST(ConfigMessagesJson, GetConfigResponseOfTheLinuxBuild) {
  GetConfigResponse r;
  r.co = node("root", true);
  r.serviceStatus.emplace();
  r.serviceStatus->qotpWebService = ServiceStatusEntry(ServiceStatusEntry::NotEnabled, std::string("7"));
  r.wizardStatus.emplace();
  r.wizardStatus->authWizard = 1;
  const std::string text = Ctx::write(r, Naming::Http);
  EXPECT_NE(text.find(R"("qotpStatus":0,"domainInfo":null,"wizardStatus":{"authWizard":1,"authTest":0,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("qotpWebService":{"status":1,"msg":"7","productVersion":"","productBuildDate":"",)"
                      R"("editEnabled":1,"qotpStatus":0},"agxads":null})"),
            std::string::npos);
  EXPECT_EQ(Ctx::write(Ctx::read<GetConfigResponse>(text, Naming::Http), Naming::Http), text);
  // qotpStatus of the answer is a plain number: a string holding one reads in HTTP mode.
  EXPECT_EQ(Ctx::read<GetConfigResponse>(R"({"qotpStatus":"3"})", Naming::Http).qotpStatus, 3);
}

}  // namespace
}  // namespace asx::webapi
