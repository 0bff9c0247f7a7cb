/*
 * Checks how LDAP search requests and filters are parsed, printed, compared and run against small
 * in-memory directories. Short builder functions assemble BER nodes, request() wraps a filter in a
 * whole message, and parse() sends that message through its byte form before reading it back.
 * Tests of filter shape and text hand the built nodes straight to parseFilter, while most
 * evaluation tests go through parse() and then searchExec. Expected results are mostly lists of
 * entry names in result order, so they depend on the exact contents and order of the directory
 * that each test uses.
 */
#include "ldapgw/LDAPSearchRequest.h"

#include <gtest/gtest.h>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/LdapCaptures.h"
#include "common/util/Error.h"

namespace asx {
namespace {

using Node = std::unique_ptr<Asn1Node>;

// Gives a constructed context-specific element: 0xA0 holds the class and constructed bits, and the
// low bits take the choice number. So ctx(3, ...) carries tag byte 0xA3 and ctx(0, ...) carries
// 0xA0. The node starts as a sequence only to obtain a container, and its tag byte is then
// replaced.
Node ctx(uint8_t tag, std::vector<Node> kids) {
  auto n = BEREncoder::createSequence(true);
  n->setTagByte(static_cast<uint8_t>(0xA0 | tag));
  for (auto& k : kids) n->AddChild(std::move(k));
  return n;
}
Node str(const std::string& s) { return BEREncoder::createOctetString(s); }
// The vector is filled by push_back because nodes are move-only, and the elements of a braced
// initializer list can only be copied.
std::vector<Node> list(Node a, Node b) {
  std::vector<Node> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}
Node eq(const std::string& a, const std::string& v) { return ctx(3, list(str(a), str(v))); }
// A presence test has no value, so the attribute name is the direct content of the element under
// tag 7, not a child as in eq().
Node present(const std::string& a) { return BEREncoder::createContextSpecific(a, 7); }
// initial / any / final parts; empty ones are left out.
Node substr(const std::string& a, const std::string& i, const std::string& any, const std::string& f) {
  // The parts keep their own sequence, and each tag tells where the part is anchored: 0 at the
  // start, 1 anywhere, 2 at the end. For example, substr("cn", "Jo", "", "") holds a single part
  // with tag 0 and prints as (cn=Jo*), while the same text under tag 2 would print as (cn=*Jo).
  auto parts = BEREncoder::createSequence(true);
  if (!i.empty()) parts->AddChild(BEREncoder::createContextSpecific(i, 0));
  if (!any.empty()) parts->AddChild(BEREncoder::createContextSpecific(any, 1));
  if (!f.empty()) parts->AddChild(BEREncoder::createContextSpecific(f, 2));
  return ctx(4, list(str(a), std::move(parts)));
}
// Rule and type are optional and are recognized by tag, not by position, so an empty argument
// leaves its element out. The value is added even when it is empty, since a filter without one is
// refused.
Node extensible(const std::string& rule, const std::string& type, const std::string& value, bool dn) {
  std::vector<Node> v;
  if (!rule.empty()) v.push_back(BEREncoder::createContextSpecific(rule, 1));
  if (!type.empty()) v.push_back(BEREncoder::createContextSpecific(type, 2));
  v.push_back(BEREncoder::createContextSpecific(value, 3));
  // The DN flag is a boolean under tag 4. Its content is one 0xFF byte, the BER form of true; when
  // the flag is false the element is left out.
  if (dn) v.push_back(BEREncoder::createContextSpecific(std::string(1, '\xFF'), 4));
  return ctx(9, std::move(v));
}
// Serves and (0), or (1) and not (2). A null second operand is skipped, so the same function
// builds a not, or an and with a single term.
Node op(uint8_t tag, Node a, Node b = nullptr) {
  std::vector<Node> v;
  v.push_back(std::move(a));
  if (b) v.push_back(std::move(b));
  return ctx(tag, std::move(v));
}

// A SearchRequest message; attrs empty means none requested.
Node request(const std::string& base, int scope, Node filter, std::vector<std::string> attrs = {},
             bool typesOnly = false, int msgId = 5) {
  // The message is a sequence of the id and the operation, and the operation's fields are told
  // apart by position alone: base, scope, alias handling, size limit, time limit, types only,
  // filter, attributes. Changing the order of the AddChild calls changes what each field means.
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(msgId)));
  auto s = BEREncoder::createApplication(3);
  s->AddChild(str(base));
  s->AddChild(BEREncoder::createEnum(static_cast<uint32_t>(scope)));
  s->AddChild(BEREncoder::createEnum(0));
  // Both limits are written as zero, which means no limit in LDAP. Tests that need one set
  // sizeLimit or timeLimit on the parsed request instead.
  s->AddChild(BEREncoder::createInt(0));
  s->AddChild(BEREncoder::createInt(0));
  // The boolean is made as a one-byte binary node whose tag byte is then changed to 0x01, with
  // 0xFF for true and 0 for false.
  auto b = BEREncoder::createBinary(std::vector<uint8_t>{uint8_t(typesOnly ? 0xFF : 0)});
  b->setTagByte(0x01);
  s->AddChild(std::move(b));
  s->AddChild(std::move(filter));
  auto a = BEREncoder::createSequence(true);
  for (const auto& x : attrs) a->AddChild(str(x));
  s->AddChild(std::move(a));
  m->AddChild(std::move(s));
  return m;
}

// A round trip through bytes, as a message arrives.
LDAPSearchRequest parse(const Node& m) {
  // The parser and its nodes end with this function, so callers rely on the returned request
  // keeping no reference to them.
  Asn1Parser p;
  p.LoadData(m->SaveData());
  return LDAPSearchRequest::fromAsn1Node(p.RootNode());
}

// Four entries in a fixed order: the organization, the unit, then a and b. Several tests count on
// this: the size limits turn on exactly four matches, and uid=a must keep four attribute types.
// DNs here have a space after each comma, whereas many requests write them without, which makes
// the searches show comparison by DN parts.
LDAPTree people() {
  LDAPTree t({"o=lgw"}, "Pellarin");
  t.addValue("o=lgw", "objectClass", "organization");
  t.addValue("ou=people, o=lgw", "objectClass", "organizationalUnit");
  t.addValue("uid=a, ou=people, o=lgw", "objectClass", "person");
  t.addValue("uid=a, ou=people, o=lgw", "uid", "a");
  t.addValue("uid=a, ou=people, o=lgw", "cn", "John");
  t.addValue("uid=a, ou=people, o=lgw", "sn", "Doe, John");
  t.addValue("uid=b, ou=people, o=lgw", "objectClass", "person");
  t.addValue("uid=b, ou=people, o=lgw", "uid", "b");
  t.addValue("uid=b, ou=people, o=lgw", "cn", "Mary");
  t.addValue("uid=b, ou=people, o=lgw", "mail", "mary@example.com");
  return t;
}

// Keeps the order of the result, so a comparison with an expected list also checks the order of
// entries and notices duplicates.
std::vector<std::string> names(const LDAPSearchResult& r) {
  std::vector<std::string> v;
  for (const auto& e : r.entries) v.push_back(e.objectName);
  return v;
}

TEST(LDAPSearchRequest, ReadsTheFieldsAndLogsThem) {
  // Id 200 does not fit a signed byte: its low byte 0xC8 read alone as signed would be -56. The
  // base keeps the letter case that was sent, while requested attribute names come out in lower
  // case, so Mail becomes mail.
  auto r = parse(request("O=LGW", 2, present("objectClass"), {"cn", "Mail"}, true, 200));
  EXPECT_EQ(r.messageId, 200);
  EXPECT_EQ(r.baseObject, "O=LGW");
  EXPECT_EQ(r.scope, 2);
  EXPECT_TRUE(r.typesOnly);
  EXPECT_EQ(r.attributes, (std::vector<std::string>{"cn", "mail"}));
  EXPECT_TRUE(r.filter->matchesAll());
  EXPECT_EQ(r.toString(), "SearchReqFilter O=LGW SUBTREE typesOnly: 1  filter: (objectClass=*) attrs: cn, mail");
  auto none = parse(request("", 0, present("OBJECTCLASS")));
  EXPECT_TRUE(none.filter->matchesAll());
  // With typesOnly false the text leaves that part out, and with no requested attributes it shows
  // a count of 0 in place of names. The upper-case attribute name still counts as the filter that
  // matches everything and is printed in its usual spelling.
  EXPECT_EQ(none.toString(), "SearchReqFilter  BASE  filter: (objectClass=*) attrs: 0");
  // The captured ldapsearch request.
  Asn1Parser p;
  p.LoadData(ldapcapture::bytes(ldapcapture::kSearchRequest));
  auto c = LDAPSearchRequest::fromAsn1Node(p.RootNode());
  EXPECT_EQ(c.toString(),
            "SearchReqFilter ou=people,dc=example,dc=com SUBTREE  filter: "
            "(&(objectClass=inetOrgPerson)(|(uid=alice)(mail=alice*))) attrs: cn, sn, mail, uid, objectclass, "
            "uidnumber, homedirectory, memberof");
  // Value 3 is the last alias setting that has a name; a number beyond it gives an empty text, not
  // an exception.
  EXPECT_EQ(LDAPSearchRequest::derefToString(3), "ALWAYS");
  EXPECT_EQ(LDAPSearchRequest::derefToString(4), "");
}

TEST(LDAPSearchRequest, ParsesFilterShapes) {
  // Each case pairs a filter with its printed form and the operation expected at its root, which
  // equals the number in the context tag: 3 for equality, 4 for substrings, 7 for presence.
  struct Case {
    const char* name;
    Node filter;
    const char* text;
    int32_t op;
  };
  // In the printed form only wildcards may appear as a bare asterisk. The substring case with
  // initial part "a*" and final part "\" therefore prints as (cn=a\2a*\5c): the client's asterisk
  // becomes \2a, its backslash becomes \5c, and the asterisk between them is the wildcard.
  Case cases[] = {
      {"present on cn is parsed", present("cn"), "(cn=*)", 7},
      {"greater or equal", ctx(5, list(str("uidNumber"), str("10"))), "(uidNumber>=10)", 5},
      {"less or equal", ctx(6, list(str("cn"), str("m"))), "(cn<=m)", 6},
      {"approximate", ctx(8, list(str("cn"), str("Jon"))), "(cn~=Jon)", 8},
      {"extensible", extensible("1.3.6.1.4.1.1466.109.114.1", "cn", "John", true), "(cn:dn:1.3.6.1.4.1.1466.109.114.1:=John)", 9},
      {"escaped asterisk in a part", substr("cn", "a*", "", "\\"), "(cn=a\\2a*\\5c)", 4},
      {"nested kinds", op(0, present("mail"), op(2, ctx(5, list(str("n"), str("2"))))), "(&(mail=*)(!(n>=2)))", 0},
      {"root equality", eq("cn", "John"), "(cn=John)", 3},
      {"root substring", substr("cn", "a", "b", "c"), "(cn=a*b*c)", 4},
      {"final only", substr("cn", "", "", "c"), "(cn=*c)", 4},
      {"initial only", substr("cn", "a", "", ""), "(cn=a*)", 4},
      {"and of terms", op(0, eq("objectClass", "person"), substr("cn", "Jo", "", "")),
       "(&(objectClass=person)(cn=Jo*))", 0},
      {"not of present", op(2, present("cn")), "(!(cn=*))", 2},
      {"nested", op(0, eq("a", "1"), op(1, eq("b", "2"), eq("c", "3"))), "(&(a=1)(|(b=2)(c=3)))", 0},
  };
  for (auto& c : cases) {
    auto f = LDAPSearchRequest::parseFilter(*c.filter);
    EXPECT_EQ(f->toString(), c.text) << c.name;
    EXPECT_EQ(f->operation, c.op) << c.name;
  }
}

// Masking has to recognize the attribute in any letter case, with an option after a semicolon, and
// by OID. The mask has a fixed length, so it does not tell how long the value was, and for
// substrings it replaces the whole pattern with its wildcards. A presence test holds no value and
// stays readable, and passwordHint shows that containing the word is not enough.
TEST(LDAPSearchRequest, AssertionsOnPasswordsShowNoValueInTheText) {
  // The text goes to logs, whose views of the message bytes mask these values too.
  struct Case {
    const char* name;
    Node filter;
    const char* text;
  };
  Case cases[] = {
      {"equality", eq("userPassword", "Secret-1"), "(userPassword=********)"},
      {"other letter case, with an option", eq("UserPassword;binary", "Secret-1"), "(UserPassword;binary=********)"},
      {"unicodePwd", eq("unicodePwd", "Secret-1"), "(unicodePwd=********)"},
      {"authPassword ordering", ctx(5, list(str("authPassword"), str("Secret-1"))), "(authPassword>=********)"},
      {"approximate by OID", ctx(8, list(str("2.5.4.35"), str("Secret-1"))), "(2.5.4.35~=********)"},
      {"substrings", substr("userPassword", "Sec", "ret", "-1"), "(userPassword=********)"},
      {"extensible", extensible("2.5.13.5", "userPassword", "Secret-1", false), "(userPassword:2.5.13.5:=********)"},
      {"nested beside others", op(0, eq("uid", "alice"), op(2, eq("sambaNTPassword", "Secret-1"))),
       "(&(uid=alice)(!(sambaNTPassword=********)))"},
      {"present stays", present("userPassword"), "(userPassword=*)"},
      {"a name that only contains password", eq("passwordHint", "Secret-1"), "(passwordHint=Secret-1)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = LDAPSearchRequest::parseFilter(*c.filter);
    EXPECT_EQ(f->toString(), c.text);
  }
  // Only the text: the filter still compares the value the client sent.
  auto f = LDAPSearchRequest::parseFilter(*eq("userPassword", "Secret-1"));
  // An assertion at the root is stored as the single term of the filter, so its value is read from
  // terms[0].
  ASSERT_EQ(f->terms.size(), 1u);
  EXPECT_EQ(f->terms[0].value, "Secret-1");
}

// Most of these filters are wrapped in an and or an or, because the checks on nested assertions
// are stricter than those at the root. The texts are compared in full, including the trailing
// numbers that report the tag or count found.
TEST(LDAPSearchRequest, UnsupportedFiltersRaiseTheirTexts) {
  auto ge = ctx(10, list(str("n"), str("1")));
  // A plain sequence has tag byte 0x30, which the message reports as 48.
  auto universal = BEREncoder::createSequence(true);
  auto threeKids = ctx(3, list(str("a"), str("b")));
  threeKids->AddChild(str("c"));
  threeKids = op(0, std::move(threeKids));  // the checks apply to nested assertions
  auto badTypes = op(0, ctx(3, list(str("a"), BEREncoder::createInt(1))));
  auto badSub = op(1, ctx(4, list(BEREncoder::createInt(1), BEREncoder::createSequence(true))));
  auto childOp = op(0, ctx(11, list(str("a"), str("b"))));
  // The children are plain octet strings, whose universal tag number is 4. That is also the number
  // of the DN flag in the context-specific class, yet these children are refused.
  auto extensibleTag = op(0, ctx(9, list(str("a"), str("b"))));
  auto extensibleNoValue = op(0, ctx(9, list(BEREncoder::createContextSpecific("cn", 2), BEREncoder::createContextSpecific("x", 1))));
  auto childTag = op(0, BEREncoder::createInt(7));
  struct Case {
    Node* filter;
    const char* message;
  } cases[] = {
      {&ge, "Unknown LDAPSearchRequestFilter op 10"},
      {&extensibleTag, "Unknown LDAPSearchRequestFilter extensible child tag 4"},
      {&extensibleNoValue, "Unknown LDAPSearchRequestFilter extensible match without a value"},
      {&universal, "Unknown LDAPSearchRequestFilter tag 48"},
      {&threeKids, "Unknown LDAPSearchRequestFilter nc.ChildNodeCount != 2 3"},
      {&badTypes, "Unknown LDAPSearchRequestFilter na.Tag != 4 || nv.Tag != 4 4 2"},
      {&badSub, "Unknown LDAPSearchRequestFilter substring na.Tag != Asn1Tag.OCTET_STRING 2"},
      {&childOp, "Unknown LDAPSearchRequestFilter child op 11"},
      {&childTag, "Unknown LDAPSearchRequestFilter child tag 0"},
  };
  // At the root, universal children pair up as name and value.
  auto rootPairs = LDAPSearchRequest::parseFilter(*ctx(3, list(str("a"), BEREncoder::createInt(1))));
  // The same pair of a string and an integer is refused below an and, as badTypes shows. At the
  // root it is accepted, but the integer gives no text, so the filter prints like a presence test.
  EXPECT_EQ(rootPairs->toString(), "(a=*)");
  for (auto& c : cases) {
    try {
      // The result is dropped because only the exception counts; reaching the next line means that
      // nothing was thrown. An exception that is not an Error is not caught here and fails the
      // test too.
      LDAPSearchRequest::parseFilter(**c.filter);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Tests both sides of the boundary: kMaxDepth nots around one equality still parse, and one more
// is refused. The equality itself is therefore not counted as a level.
TEST(LDAPSearchRequest, DeepFiltersAreRefused) {
  for (size_t depth : {LDAPSearchRequestFilter::kMaxDepth, LDAPSearchRequestFilter::kMaxDepth + 1}) {
    Node f = eq("cn", "x");
    // Each round moves the filter built so far into a new not, so the nesting grows from the
    // inside outwards without copies.
    for (size_t i = 0; i < depth; ++i) f = op(2, std::move(f));
    if (depth <= LDAPSearchRequestFilter::kMaxDepth) {
      EXPECT_NO_THROW(LDAPSearchRequest::parseFilter(*f));
    } else {
      EXPECT_THROW(LDAPSearchRequest::parseFilter(*f), Error);
    }
  }
}

// Only the asterisk is special, so dots, question marks and brackets stand for themselves: ".*"
// does not match "ab", because the value does not begin with a dot. Parts must follow one another
// without overlap: "a*b*c" fails on "acb", since no c is left after the b. The pattern with many
// asterisks against a long run of a's is the kind that makes a backtracking matcher take
// exponential time.
TEST(LDAPSearchRequest, WildcardsMatchWithoutRegularExpressions) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  } cases[] = {
      {"jo*", "John", true},    {"*c", "abc", true},        {"a*b*c", "aXXbYYc", true}, {"a*b*c", "acb", false},
      {"*", "", true},          {"**", "x", true},          {"a*", "", false},          {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"(x)*", "(x)y", true},   {".*", "ab", false},        {"a?c*", "abc", false},     {"MÜ*", "mÜller", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LDAPSearchRequest::wildcardMatch(c.pattern, c.value), c.match) << c.pattern << " ~ " << c.value;
  // Despite its name, the function gives back no regular expression here: the text is put in lower
  // case and the asterisk stays as it is.
  EXPECT_EQ(LDAPSearchRequest::WildCardToRegular("Jo*"), "jo*");
}

// An empty result comes with code 0 in each of these cases, also for the empty base with subtree
// scope and for a scope number outside 0 to 2.
TEST(LDAPSearchRequest, SearchesByFilterBaseAndScope) {
  const LDAPTree tree = people();
  const std::string a = "uid=a, ou=people, o=lgw", b = "uid=b, ou=people, o=lgw";
  struct Case {
    const char* name;
    std::string base;
    int scope;
    Node filter;
    std::vector<std::string> expected;
  };
  // The or case names b before a, but the result follows the directory, not the terms. The sn case
  // matches "Doe, John" with "doe,john", as letter case and the space after the comma do not count
  // when values are compared by DN parts. The one-level case leaves out the base entry itself.
  Case cases[] = {
      {"cn=* matches the entries with a cn only", "o=lgw", 2, present("cn"), {a, b}},
      {"not present matches the others", "o=lgw", 2, op(2, present("cn")), {"o=lgw", "ou=people, o=lgw"}},
      {"present of a missing attribute", "o=lgw", 2, present("nonexistentattr"), {}},
      {"nested present", "o=lgw", 2, op(0, eq("objectClass", "person"), present("mail")), {b}},
      {"and with substring", "o=lgw", 2, op(0, eq("objectClass", "person"), substr("cn", "Jo", "", "")), {a}},
      {"and with substring, no match", "o=lgw", 2, op(0, eq("objectClass", "person"), substr("cn", "Ma", "", "ry")),
       {b}},
      {"or keeps tree order", "o=lgw", 2, op(1, eq("uid", "b"), eq("uid", "a")), {a, b}},
      {"equality by DN parts", "o=lgw", 2, eq("sn", "doe,john"), {a}},
      {"one level", "OU=People,O=LGW", 1, present("objectClass"), {a, b}},
      {"base", "uid=b,ou=people,o=lgw", 0, present("objectClass"), {b}},
      {"subtree of the empty base", "", 2, present("objectClass"), {}},
      {"unknown scope", "o=lgw", 3, present("objectClass"), {}},
      {"not of equality", "ou=people,o=lgw", 1, op(2, eq("uid", "a")), {b}},
  };
  for (auto& c : cases) {
    // Moving the filter leaves the case's node null, so a case can be run only once and the loop
    // needs a non-const reference.
    auto r = parse(request(c.base, c.scope, std::move(c.filter)));
    const auto result = LDAPSearchRequest::searchExec(r, &tree, false);
    EXPECT_EQ(result.result.resultCode, 0) << c.name;
    EXPECT_EQ(names(result), c.expected) << c.name;
  }
}

// Values as directory servers compare them: every filter kind, Base64
// values decoded, letter case folded beyond ASCII, asterisks in values literal.
TEST(LDAPSearchRequest, FilterKindsMatchAsADirectoryServerDoes) {
  // The entries are chosen so that a wrong comparison selects a visibly different set. Compared as
  // text, "9" sorts after "10", so n9 would pass uidNumber>=10 and n10 would pass uidNumber<=9.
  // The cn of star holds a real asterisk, to tell a literal character from a wildcard.
  LDAPTree tree({"o=lgw"}, "Pellarin");
  const std::string jose = "uid=jose,o=lgw", star = "uid=star,o=lgw", n9 = "uid=n9,o=lgw", n10 = "uid=n10,o=lgw";
  tree.addEntry("o=lgw", {{"o", {"lgw"}}});
  // "José" written in Base64, as ldapsearch and slapcat export it.
  tree.addEntry(jose, {{"uid", {"jose"}}, {"givenName", {"%B%B%B%Sm9zw6k="}}, {"sn", {"Straße"}},
                        {"cn", {"%B%B%B%Sm9zw6kgTsO6w7Fleg=="}}});
  tree.addEntry(star, {{"uid", {"star"}}, {"cn", {"a*b"}}, {"description", {"back\\slash"}}});
  tree.addEntry(n9, {{"uid", {"n9"}}, {"uidNumber", {"9"}}, {"cn", {"Nine"}}});
  tree.addEntry(n10, {{"uid", {"n10"}}, {"uidNumber", {"10"}}, {"cn", {"Ten"}}});
  struct Case {
    const char* name;
    Node filter;
    std::vector<std::string> expected;
  };
  // Full case folding turns ß into ss, so STRASSE finds Straße although the lengths differ. With
  // the DN flag set, an assertion also looks at the name of the entry, which is why o=LGW selects
  // the entries below o=lgw that have no o attribute. An unknown matching rule selects nothing,
  // and a not around it selects every entry.
  Case cases[] = {
      {"Base64 value, other case beyond ASCII", eq("givenName", "JOSÉ"), {jose}},
      {"substring of a Base64 value", substr("givenname", "jo", "", "É"), {jose}},
      {"full case folding", eq("sn", "STRASSE"), {jose}},
      {"any part of a Base64 value, other case", substr("cn", "", "NÚÑ", ""), {jose}},
      {"an asterisk in an equality value is the character", eq("cn", "a*b"), {star}},
      {"... and matches nothing else", eq("cn", "a*"), {}},
      {"escaped asterisk in a substring", substr("cn", "a*", "", ""), {star}},
      {"escaped asterisk never a wildcard", substr("cn", "", "*", ""), {star}},
      {"unescaped wildcard still is one", substr("cn", "n", "", ""), {n9}},
      {"backslash is a character", substr("description", "", "\\", ""), {star}},
      {"greater or equal on integers", ctx(5, list(str("uidNumber"), str("10"))), {n10}},
      {"less or equal on integers", ctx(6, list(str("uidNumber"), str("9"))), {n9}},
      {"ordering on the text", ctx(5, list(str("cn"), str("o"))), {n10}},
      {"ordering ignores case", ctx(6, list(str("cn"), str("NINE"))), {jose, star, n9}},
      {"approximate as equality", ctx(8, list(str("cn"), str("ten"))), {n10}},
      {"extensible: the attribute's equality", extensible("", "cn", "NINE", false), {n9}},
      {"extensible: case exact", extensible("caseExactMatch", "cn", "NINE", false), {}},
      {"extensible: case exact matching", extensible("2.5.13.5", "cn", "Nine", false), {n9}},
      {"extensible: any attribute", extensible("caseIgnoreMatch", "", "ten", false), {n10}},
      {"extensible: DN attributes", extensible("", "uid", "n9", true), {n9}},
      {"extensible: DN attributes of a parent", extensible("", "o", "LGW", true), {"o=lgw", jose, star, n9, n10}},
      {"extensible: unknown rule is undefined", extensible("1.2.3.4", "cn", "Nine", false), {}},
      {"not of an undefined", op(2, extensible("1.2.3.4", "cn", "Nine", false)), {"o=lgw", jose, star, n9, n10}},
  };
  for (auto& c : cases) {
    auto r = parse(request("o=lgw", 2, std::move(c.filter)));
    const auto result = LDAPSearchRequest::searchExec(r, &tree, false);
    EXPECT_EQ(result.result.resultCode, 0) << c.name;
    EXPECT_EQ(names(result), c.expected) << c.name << " " << r.filter->toString();
  }
}

// Code 32 is noSuchObject and code 4 is sizeLimitExceeded. A missing base is an error, unlike a
// base that exists but yields no entries, which ends with code 0.
TEST(LDAPSearchRequest, UnknownBaseSizeAndTimeLimits) {
  const LDAPTree tree = people();
  auto unknown = parse(request("cn=none", 0, present("objectClass")));
  EXPECT_EQ(LDAPSearchRequest::searchExec(unknown, &tree, false).result.resultCode, 32);
  auto under = parse(request("ou=nowhere,o=lgw", 2, present("objectClass")));
  EXPECT_EQ(LDAPSearchRequest::searchExec(under, &tree, false).result.resultCode, 32);
  // A container that only the entries below it imply exists.
  LDAPTree implied({"o=lgw"}, "Pellarin");
  implied.addEntry("uid=x,ou=implied,dc=other", {{"uid", {"x"}}});
  auto above = parse(request("ou=implied,dc=other", 1, present("objectClass")));
  EXPECT_EQ(names(LDAPSearchRequest::searchExec(above, &implied, false)),
            std::vector<std::string>{"uid=x,ou=implied,dc=other"});
  // The naming context is a valid base even though this directory has no entry stored for it, so
  // the search succeeds and returns nothing.
  auto context = parse(request("O=LGW", 0, present("objectClass")));
  const auto ctxResult = LDAPSearchRequest::searchExec(context, &implied, false);
  EXPECT_EQ(ctxResult.result.resultCode, 0);
  EXPECT_TRUE(ctxResult.entries.empty());

  // Four entries match. Limits 1 and 3 cut the list and report code 4; limits 4 and 5 return all
  // four with code 0. Filling the limit exactly is not an error, so the code may be set only when
  // a further match exists.
  for (int limit : {1, 3, 4, 5}) {
    auto r = parse(request("o=lgw", 2, present("objectClass")));
    r.sizeLimit = limit;
    const auto result = LDAPSearchRequest::searchExec(r, &tree, false);
    EXPECT_EQ(result.entries.size(), std::min<size_t>(limit, 4)) << limit;
    EXPECT_EQ(result.result.resultCode, limit < 4 ? 4 : 0) << limit;
  }
  // A deadline already passed ends the evaluation.
  LDAPTree big({"o=lgw"}, "Pellarin");
  // An evaluation may look at the clock only now and then, and a directory of a few entries could
  // end before the first look. The same large directory also shows that a limit of 30 seconds does
  // not cut a search short.
  for (int i = 0; i < 5000; ++i) big.addEntry("uid=u" + std::to_string(i) + ",o=lgw", {{"uid", {"u"}}});
  auto f = LDAPSearchRequest::parseFilter(*eq("uid", "u"));
  EXPECT_THROW(LDAPSearchRequest::search(big.entries(), *f, LDAPSearchRequest::Clock::now() - std::chrono::seconds(1)),
               LDAPSearchRequest::TimeLimitReached);
  auto timed = parse(request("o=lgw", 2, eq("uid", "u")));
  timed.timeLimit = 30;
  EXPECT_EQ(LDAPSearchRequest::searchExec(timed, &big, false).entries.size(), 5000u);
}

// The empty base with scope 0 reads the root entry, which describes the server, and it is answered
// for anonymous clients too. The checks go by index, so they also fix the order of its five
// attributes. The vendor value is the second argument given to the tree in people().
TEST(LDAPSearchRequest, RootEntryAndAttributeSelection) {
  const LDAPTree tree = people();
  auto r = parse(request("", 0, present("objectClass")));
  auto all = LDAPSearchRequest::searchExec(r, &tree, true);
  ASSERT_EQ(names(all), std::vector<std::string>{""});
  ASSERT_EQ(all.entries[0].attributes.size(), 5u);
  EXPECT_EQ(all.entries[0].attributes[4].type, "supportedExtension");
  // This is the OID of the StartTLS extended operation.
  EXPECT_EQ(all.entries[0].attributes[4].values, std::vector<std::string>{"1.3.6.1.4.1.1466.20037"});
  EXPECT_EQ(all.entries[0].attributes[0].type, "namingcontexts");
  EXPECT_EQ(all.entries[0].attributes[0].values, std::vector<std::string>{"o=lgw"});
  EXPECT_EQ(all.entries[0].attributes[2].values, std::vector<std::string>{"Pellarin"});

  // Requested names are matched without regard to letter case, and the entry keeps the directory's
  // own spelling, vendorName, until it is encoded.
  auto v = parse(request("", 0, present("objectClass"), {"VendorName"}));
  auto only = LDAPSearchRequest::searchExec(v, &tree, false);
  ASSERT_EQ(only.entries.size(), 1u);
  ASSERT_EQ(only.entries[0].attributes.size(), 1u);
  EXPECT_EQ(only.entries[0].attributes[0].type, "vendorName");
  // ... and it is sent in lower case.
  auto msgs = LDAPSearchResult::toAsn1Node(only, 1);
  // The path goes from the message to its operation, then to the attribute list, the first
  // attribute and its type.
  EXPECT_EQ(msgs[0]->GetDescendantNodeByPath("/1/1/0/0")->asString(), "vendorname");

  // In LDAP the name "1.1" asks for no attributes at all, so the entries come back with names
  // only.
  auto none = parse(request("o=lgw", 2, present("objectClass"), {"1.1"}));
  auto noAttrs = LDAPSearchRequest::searchExec(none, &tree, false);
  ASSERT_EQ(noAttrs.entries.size(), 4u);
  for (const auto& e : noAttrs.entries) EXPECT_TRUE(e.attributes.empty());

  // The asterisk asks for all user attributes. With typesOnly the four types of uid=a are listed
  // (objectClass, uid, cn, sn), each without values.
  auto types = parse(request("uid=a,ou=people,o=lgw", 0, present("objectClass"), {"*"}, true));
  auto typed = LDAPSearchRequest::searchExec(types, &tree, false);
  ASSERT_EQ(typed.entries.size(), 1u);
  ASSERT_EQ(typed.entries[0].attributes.size(), 4u);
  for (const auto& a : typed.entries[0].attributes) EXPECT_TRUE(a.values.empty()) << a.type;
}

// A refused anonymous search looks like one that found nothing: no entries and code 0. The third
// argument of searchExec marks the client as anonymous.
TEST(LDAPSearchRequest, AnonymousSearchesSeeOnlyTheRootEntry) {
  const LDAPTree tree = people();
  struct Case {
    const char* base;
    int scope;
  } cases[] = {{"o=lgw", 1}, {"o=lgw", 2}, {"o=lgw", 0}, {"", 1}};
  for (const auto& c : cases) {
    auto r = parse(request(c.base, c.scope, present("objectClass")));
    auto res = LDAPSearchRequest::searchExec(r, &tree, true);
    EXPECT_TRUE(res.entries.empty()) << c.base << " " << c.scope;
    EXPECT_EQ(res.result.resultCode, 0);
  }
  auto r = parse(request("", 0, present("objectClass")));
  // Without a directory even the root entry is not given, although the client is not anonymous.
  EXPECT_TRUE(LDAPSearchRequest::searchExec(r, nullptr, false).entries.empty());
}

// Filter c differs from a only in the value of the innermost term, and d only in the operation at
// the root, so the comparison has to cover both the nested terms and the operations.
TEST(LDAPSearchRequest, FilterEquality) {
  auto a = LDAPSearchRequest::parseFilter(*op(0, eq("a", "1"), op(1, eq("b", "2"))));
  auto b = LDAPSearchRequest::parseFilter(*op(0, eq("a", "1"), op(1, eq("b", "2"))));
  auto c = LDAPSearchRequest::parseFilter(*op(0, eq("a", "1"), op(1, eq("b", "3"))));
  auto d = LDAPSearchRequest::parseFilter(*op(1, eq("a", "1"), op(1, eq("b", "2"))));
  EXPECT_TRUE(a->match(*b));
  EXPECT_FALSE(a->match(*c));
  EXPECT_FALSE(a->match(*d));
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// Keys equal by DN comparison: a one-level search takes the first entry's
// attributes for both (getObject), a subtree search each entry's own.
TEST(LDAPSearchRequest, KeysEqualByDNInOneLevelAndSubtree) {
  LDAPTree tree({"o=lgw"}, "Pellarin");
  tree.addEntry("uid=a,o=lgw", {{"cn", {"first"}}});
  // Letter case and the space before the comma differ, so the directory holds two keys that name
  // the same DN.
  tree.addEntry("UID=A , o=lgw", {{"cn", {"second"}}});
  for (int scope : {1, 2}) {
    LDAPSearchRequest r;
    r.baseObject = "o=lgw";
    r.scope = scope;
    const auto result = LDAPSearchRequest::searchExec(r, &tree, false);
    std::vector<std::string> got;
    // Each name comes from the entry's own key in both scopes, and only the attributes differ.
    // Using at() turns a missing attribute or value into an exception, which fails the test
    // instead of reading outside the vector.
    for (const auto& e : result.entries) got.push_back(e.objectName + ":" + e.attributes.at(0).values.at(0));
    EXPECT_EQ(got, (scope == 1 ? std::vector<std::string>{"uid=a,o=lgw:first", "UID=A , o=lgw:first"}
                               : std::vector<std::string>{"uid=a,o=lgw:first", "UID=A , o=lgw:second"}))
        << scope;
  }
}

}  // namespace
}  // namespace asx
