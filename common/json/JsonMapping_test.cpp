#include "common/json/JsonMapping.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

enum class Color : int32_t { Red = 0, Green = 1, Blue = 7 };

struct Inner {
  std::string Name;
  int32_t count = 5;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, count))

struct Base {
  std::string result = "ERROR";
  std::optional<std::string> errorMessage = std::string();
};
BOOST_DESCRIBE_STRUCT(Base, (), (result, errorMessage))

struct Everything : Base {
  bool IsEnrollment = false;
  std::optional<bool> maybe;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double ratio = 0;
  Color color = Color::Red;
  std::string text;
  std::optional<std::string> nullableText;
  DateTime when;
  std::optional<DateTime> maybeWhen;
  std::vector<std::string> list;
  std::optional<std::vector<int32_t>> nullableList;
  std::vector<uint8_t> bytes;
  std::map<std::string, Inner> byKey;
  Inner inner;
  std::optional<Inner> maybeInner;
  json::Value anything;
};
BOOST_DESCRIBE_STRUCT(Everything, (Base),
                      (IsEnrollment, maybe, i8, u16, i32, u32, i64, u64, ratio, color, text, nullableText, when,
                       maybeWhen, list, nullableList, bytes, byKey, inner, maybeInner, anything))

Everything sample() {
  Everything e;
  e.result = "SUCCESS";
  e.errorMessage.reset();
  e.IsEnrollment = true;
  e.maybe = false;
  e.i8 = -8;
  e.u16 = 65535;
  e.i32 = -2147483647 - 1;
  e.u32 = 4294967295u;
  e.i64 = -9007199254740993LL;
  e.u64 = 18446744073709551615ull;
  e.ratio = 0.25;
  e.color = Color::Blue;
  e.text = "a\"b\\c\n<&>'+`\x01\x7f é€😀";
  e.when = DateTime::parseIso8601("2024-03-05T07:08:09.5Z");
  e.list = {"x", "y"};
  e.nullableList = std::vector<int32_t>{};
  e.bytes = {0, 1, 2, 0xFF, 0xFE};
  e.byKey = {{"LDAP", Inner{"l", 1}}, {"abc", Inner{"a", 2}}};
  e.inner = Inner{"in", 9};
  e.anything = json::parse(R"({"k":[1,"two",null]})");
  return e;
}

TEST(JsonMapping, DeclaredModeGoldenText) {
  const std::string expected =
      R"({"IsEnrollment":true,"maybe":false,"i8":-8,"u16":65535,"i32":-2147483648,"u32":4294967295,)"
      R"("i64":-9007199254740993,"u64":18446744073709551615,"ratio":0.25,"color":7,)"
      R"("text":"a\u0022b\\c\n\u003C\u0026\u003E\u0027\u002B\u0060\u0001\u007F \u00E9\u20AC\uD83D\uDE00",)"
      R"("nullableText":null,"when":"2024-03-05T07:08:09.5Z","maybeWhen":null,"list":["x","y"],)"
      R"("nullableList":[],"bytes":"AAEC//4=","byKey":{"LDAP":{"Name":"l","count":1},"abc":{"Name":"a","count":2}},)"
      R"("inner":{"Name":"in","count":9},"maybeInner":null,"anything":{"k":[1,"two",null]},)"
      R"("result":"SUCCESS","errorMessage":null})";
  EXPECT_EQ(json::write(sample(), json::Naming::Declared), expected);
}

TEST(JsonMapping, HttpModeLowersFirstLetterAndEscapesMinimally) {
  const std::string text = json::write(sample(), json::Naming::Http);
  EXPECT_NE(text.find(R"({"isEnrollment":true,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("inner":{"name":"in","count":9})"), std::string::npos) << text;
  // Dictionary keys stay as they are.
  EXPECT_NE(text.find(R"("byKey":{"LDAP":{"name":"l","count":1})"), std::string::npos) << text;
  EXPECT_NE(text.find("\"text\":\"a\\\"b\\\\c\\n<&>'+`\\u0001\\u007F é€😀\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("result":"SUCCESS","errorMessage":null})"), std::string::npos) << text;
}

TEST(JsonMapping, RoundTripsInBothModes) {
  for (auto mode : {json::Naming::Declared, json::Naming::Http}) {
    const std::string text = json::write(sample(), mode);
    const Everything back = json::read<Everything>(text, mode);
    EXPECT_EQ(json::write(back, mode), text);
    EXPECT_EQ(back.text, sample().text);
    EXPECT_EQ(back.bytes, sample().bytes);
    EXPECT_EQ(back.u64, sample().u64);
  }
}

TEST(JsonMapping, PythonReadsTheSameValues) {
  // An independent reader must see the same strings after our escaping.
  test::TempDir dir;
  for (auto mode : {json::Naming::Declared, json::Naming::Http}) {
    test::writeFile(dir.file("in.json"), json::write(sample(), mode));
    const auto r = test::run({"python3", "-c",
                              "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8'));"
                              "sys.stdout.buffer.write(d['text'].encode('utf-8'))",
                              dir.file("in.json")});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, sample().text);
  }
}

TEST(JsonMapping, EmptyInputKeepsConstructedValues) {
  for (auto mode : {json::Naming::Declared, json::Naming::Http}) {
    const Everything e = json::read<Everything>("{}", mode);
    EXPECT_EQ(e.result, "ERROR");
    ASSERT_TRUE(e.errorMessage.has_value());
    EXPECT_EQ(e.inner.count, 5);
    EXPECT_FALSE(e.maybe.has_value());
  }
}

TEST(JsonMapping, NameMatchingByMode) {
  const char* text = R"({"ISENROLLMENT":true,"Inner":{"name":"q"},"unknown":{"deep":[1,2]},"I32":"42"})";
  const Everything http = json::read<Everything>(text, json::Naming::Http);
  EXPECT_TRUE(http.IsEnrollment);
  EXPECT_EQ(http.inner.Name, "q");
  EXPECT_EQ(http.i32, 42);
  // Declared names only match exactly; "I32":"42" is therefore skipped, not refused.
  const Everything own = json::read<Everything>(text, json::Naming::Declared);
  EXPECT_FALSE(own.IsEnrollment);
  EXPECT_EQ(own.inner.Name, "");
  EXPECT_EQ(own.i32, 0);
  // Of names that match, the last one wins.
  EXPECT_EQ(json::read<Inner>(R"({"count":1,"COUNT":2})", json::Naming::Http).count, 2);
  EXPECT_EQ(json::read<Inner>(R"({"count":1,"COUNT":2})", json::Naming::Declared).count, 1);
}

TEST(JsonMapping, NullsAndNumbersFromStrings) {
  const Everything e = json::read<Everything>(
      R"({"text":null,"nullableText":"t","list":null,"nullableList":null,"inner":null,"maybeInner":{"count":3},)"
      R"("bytes":null,"maybe":null,"u64":"18446744073709551615","ratio":"1.5","color":1})",
      json::Naming::Http);
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.nullableText, "t");
  EXPECT_FALSE(e.nullableList.has_value());
  EXPECT_EQ(e.inner.count, 5);
  ASSERT_TRUE(e.maybeInner.has_value());
  EXPECT_EQ(e.maybeInner->count, 3);
  EXPECT_EQ(e.u64, 18446744073709551615ull);
  EXPECT_EQ(e.ratio, 1.5);
  EXPECT_EQ(e.color, Color::Green);
}

TEST(JsonMapping, ReadFailuresNameTheMember) {
  struct Case {
    const char* text;
    json::Naming mode;
    const char* messagePart;
  } cases[] = {
      {R"({"i32":"42"})", json::Naming::Declared, "i32"},
      {R"({"i32":"4x"})", json::Naming::Http, "i32"},
      {R"({"i32":" 42"})", json::Naming::Http, "i32"},
      {R"({"i32":2147483648})", json::Naming::Declared, "out of range"},
      {R"({"u32":-1})", json::Naming::Declared, "out of range"},
      {R"({"i8":128})", json::Naming::Declared, "out of range"},
      {R"({"u16":"65536"})", json::Naming::Http, "u16"},
      {R"({"i32":1.5})", json::Naming::Declared, "i32"},
      {R"({"i32":null})", json::Naming::Declared, "i32"},
      {R"({"IsEnrollment":"true"})", json::Naming::Http, "IsEnrollment"},
      {R"({"IsEnrollment":1})", json::Naming::Declared, "IsEnrollment"},
      {R"({"text":5})", json::Naming::Declared, "text"},
      {R"({"when":"yesterday"})", json::Naming::Declared, "when"},
      {R"({"when":null})", json::Naming::Declared, "when"},
      {R"({"list":["a",1]})", json::Naming::Declared, "list[1]"},
      {R"({"list":{}})", json::Naming::Declared, "list"},
      {R"({"byKey":{"k":{"count":"x"}}})", json::Naming::Http, "byKey.k.count"},
      {R"({"inner":[]})", json::Naming::Declared, "inner"},
      {R"({"bytes":"abc"})", json::Naming::Declared, "bytes"},
      {R"({"bytes":"ab=c"})", json::Naming::Declared, "bytes"},
      {R"({"color":"Blue"})", json::Naming::Http, "color"},
      // Enumerations come from JSON numbers only, also in HTTP mode.
      {R"({"color":"1"})", json::Naming::Http, "color"},
      {R"({"color":2147483648})", json::Naming::Http, "out of range"},
      {R"({"color":null})", json::Naming::Declared, "color"},
      {R"([])", json::Naming::Declared, "object"},
      {R"({"text":"x")", json::Naming::Declared, "not valid JSON"},
      {R"({"text":"\xff"})", json::Naming::Declared, "not valid JSON"},
      {"", json::Naming::Declared, "not valid JSON"},
      {R"({"ratio":1e400})", json::Naming::Declared, "not valid JSON"},
      {R"({"ratio":"1e400"})", json::Naming::Http, "ratio"},
  };
  for (const auto& c : cases) {
    try {
      json::read<Everything>(c.text, c.mode);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

TEST(JsonMapping, NestingIsBounded) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(json::parse(nested(json::kMaxDepth)));
  EXPECT_THROW(json::parse(nested(json::kMaxDepth + 1)), FormatError);
  EXPECT_THROW(json::parse(nested(100000)), FormatError);
  std::string objects;
  for (int i = 0; i <= json::kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(json::kMaxDepth + 1, '}');
  EXPECT_THROW(json::parse(objects), FormatError);
}

TEST(JsonMapping, ParserKeepsOrderAndTheLastOfRepeatedNames) {
  const json::Value v = json::parse(R"({"b":1,"a":[true,null,{"z":0,"y":1}],"b":2,"c":"x"})");
  EXPECT_EQ(json::dump(v, json::Naming::Declared), R"({"b":2,"a":[true,null,{"z":0,"y":1}],"c":"x"})");
  EXPECT_EQ(json::dump(json::parse(R"("s")"), json::Naming::Declared), R"("s")");
  EXPECT_EQ(json::dump(json::parse(" -0.5 "), json::Naming::Declared), "-0.5");
  for (const char* bad : {"{} {}", R"({"a":1,})", "[1,]", "01", "{'a':1}", "/*c*/{}", "nul"}) {
    EXPECT_THROW(json::parse(bad), FormatError) << bad;
  }
}

TEST(JsonMapping, OrderedMapKeepsInsertionOrder) {
  OrderedMap<std::string> m{{"b", "1"}, {"A", "2"}};
  m["a"] = "3";
  m.insert_or_assign("b", "4");  // keeps its place
  EXPECT_EQ(json::write(m, json::Naming::Http), R"({"b":"4","A":"2","a":"3"})");
  EXPECT_TRUE(m.erase("A"));
  EXPECT_FALSE(m.erase("A"));
  EXPECT_EQ(json::write(m, json::Naming::Declared), R"({"b":"4","a":"3"})");
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), "3");

  const auto back = json::read<OrderedMap<Inner>>(R"({"z":{"Name":"1"},"Z":{},"a":null})", json::Naming::Http);
  EXPECT_EQ(json::write(back, json::Naming::Declared),
            R"({"z":{"Name":"1","count":5},"Z":{"Name":"","count":5},"a":{"Name":"","count":5}})");
  EXPECT_FALSE(json::read<std::optional<OrderedMap<int32_t>>>("null", json::Naming::Http).has_value());
  EXPECT_TRUE(json::read<std::optional<OrderedMap<int32_t>>>("{}", json::Naming::Http)->empty());
  try {
    json::read<OrderedMap<int32_t>>(R"({"k":1,"bad key":true})", json::Naming::Http);
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("bad key"), std::string::npos) << e.what();
  }
}

TEST(JsonMapping, HttpModeEscapesUnassignedCodePoints) {
  Inner i;
  // U+0378 is unassigned; U+FDD0, U+FFFF and U+10FFFF are noncharacters, never
  // assigned; U+E000 (private use) and U+2028 are assigned and stay raw.
  i.Name = "\xCD\xB8|\xEF\xB7\x90|\xEF\xBF\xBF|\xF4\x8F\xBF\xBF|\xEE\x80\x80|\xE2\x80\xA8";
  EXPECT_EQ(json::write(i, json::Naming::Http),
            "{\"name\":\"\\u0378|\\uFDD0|\\uFFFF|\\uDBFF\\uDFFF|\xEE\x80\x80|\xE2\x80\xA8\",\"count\":5}");
  EXPECT_EQ(json::read<Inner>(json::write(i, json::Naming::Http), json::Naming::Http).Name, i.Name);
}

TEST(JsonMapping, FractionalNumbersReadBackAsFractional) {
  for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"[1.0,-0.0,0.5,1e2,1e300,-2.5e-300,12345678901234567890123]",
            "[1.0,-0.0,0.5,100.0,1e+300,-2.5e-300,1.2345678901234568e+22]"}}) {
    const std::string once = json::dump(json::parse(in), json::Naming::Declared);
    EXPECT_EQ(once, out);
    EXPECT_EQ(json::dump(json::parse(once), json::Naming::Http), once);
  }
  EXPECT_TRUE(json::parse("[1.0]")[0].is_number_float());
}

TEST(JsonMapping, NonFiniteNumbersAreNotWritten) {
  Everything e;
  e.ratio = std::numeric_limits<double>::infinity();
  EXPECT_THROW(json::write(e, json::Naming::Declared), FormatError);
}

TEST(JsonMapping, InvalidUtf8IsReplacedOnWrite) {
  Inner i;
  i.Name = std::string("a\xff") + "b\xc3";
  EXPECT_EQ(json::write(i, json::Naming::Declared), R"({"Name":"a\uFFFDb\uFFFD","count":5})");
  EXPECT_EQ(json::write(i, json::Naming::Http), "{\"name\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\",\"count\":5}");
}


// Two members written under one name: the text keeps the first place and the last value, as the value tree does.
struct Shadowing : Base {
  std::string Result = "own";
  std::string result = "again";
};
BOOST_DESCRIBE_STRUCT(Shadowing, (Base), (Result, result))

TEST(JsonMapping, RepeatedNamesWriteAsTheValueTree) {
  Shadowing s;
  s.Base::result = "base";
  for (auto naming : {json::Naming::Declared, json::Naming::Http})
    EXPECT_EQ(json::write(s, naming), json::dump(json::toJson(s, naming), naming));
  EXPECT_EQ(json::write(s, json::Naming::Http), R"({"result":"base","errorMessage":""})");
}

}  // namespace
}  // namespace asx
