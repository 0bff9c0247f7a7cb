/*
 * Runs the DN, user name and log text functions on small fixed inputs and compares their exact
 * results. Larger sets of cases sit in local tables whose loops print the input of a failing row.
 * The tests share no fixture, so their order does not matter. DN cases are plain strings, the
 * filter case builds a small tree by hand, and the bind cases parse message bytes first and pass
 * on the root node.
 */
#include "ldapgw/LDAPUtil.h"

#include <gtest/gtest.h>

#include <cctype>

#include "common/ber/Asn1Parser.h"
#include "common/ber/LdapCaptures.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPSearchRequest.h"

namespace asx {
namespace {

// The number of parts counts as well as their text: "" is one empty part and "," is two, so they
// differ, and "cn=x," has an empty second part that "cn=x" lacks. Blanks inside a part stay
// significant, which is why "cn = john" is not "cn=john".
TEST(LDAPUtil, CompareDNIgnoresCaseAndBlanksAroundCommasOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"CN=John,O=LGW", "cn=john, o=lgw", true},
      {"cn=john,o=lgw", "cn = john,o=lgw", false},
      {"cn=john,o=lgw", "cn=john", false},
      {"", "", true},
      {"cn=a,,o=x", "cn=a, ,o=x", true},
      {"Doe, John", "doe,john", true},
      {"cn=a\t,o=x", "CN=A,o=x ", true},
      {"cn=a b,o=x", "cn=a  b,o=x", false},
      {"cn=x", "cn=x,", false},
      {",cn=x", "cn=x", false},
      {",", " , ", true},
      {"", ",", false},
      {"cn=x, O=Y", "cn=X ,o=y ", true},
      {"cn=xy", "cn=x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LDAPUtil::compareDN(c.a, c.b), c.equal) << c.a << " | " << c.b;
    // The hashing key agrees with the comparison.
    EXPECT_EQ(LDAPUtil::foldDN(c.a) == LDAPUtil::foldDN(c.b), c.equal) << c.a << " | " << c.b;
  }
}

TEST(LDAPUtil, LowerCaseIsTolowerOfTheCLocaleForEveryByte) {
  // The int counter keeps the argument of std::tolower within 0 to 255; a negative char value
  // would be undefined there.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(LDAPUtil::lowerCase(static_cast<char>(c)), static_cast<char>(std::tolower(c))) << c;
  // 0xC9 and 0xD4 lie outside A to Z and pass through unchanged, so letters beyond ASCII match
  // only byte for byte.
  EXPECT_EQ(LDAPUtil::toLower("CN=J\xC9R\xD4ME,O=LGW"), "cn=j\xC9r\xD4me,o=lgw");
}

TEST(LDAPUtil, DnPartsFunctions) {
  const std::string dn = "cn=john,ou=people,dc=example,dc=com";
  EXPECT_EQ(LDAPUtil::getDC(dn), "dc=example,dc=com");
  EXPECT_EQ(LDAPUtil::getDC("CN=x,O=Lgw"), "O=Lgw");
  EXPECT_EQ(LDAPUtil::getEntryDN(dn, 3), "ou=people,dc=example,dc=com");
  // Asking for more parts than there are gives the whole DN here, whereas getParentDN and getRDN
  // give "".
  EXPECT_EQ(LDAPUtil::getEntryDN(dn, 9), dn);
  // n counts the entry itself: 3 means ou=people,dc=example,dc=com, whose parent is the last 2
  // parts.
  EXPECT_EQ(LDAPUtil::getParentDN(dn, 3), "dc=example,dc=com");
  EXPECT_EQ(LDAPUtil::getParentDN(dn, 5), "");
  // With n = 1 the parent has 0 parts, so the result is empty too.
  EXPECT_EQ(LDAPUtil::getParentDN(dn, 1), "");
  EXPECT_EQ(LDAPUtil::getRDN(dn, 1), "dc=com");
  EXPECT_EQ(LDAPUtil::getRDN(dn, 4), "cn=john");
  EXPECT_EQ(LDAPUtil::getRDN(dn, 5), "");
  EXPECT_EQ(LDAPUtil::normalizeDN("cn=john,ou=people , dc=example"), "cn=john, ou=people, dc=example");
  EXPECT_EQ(LDAPUtil::splitDN(""), std::vector<std::string>{""});
  EXPECT_EQ(LDAPUtil::splitDN(" cn=a , DC=x,o=y,ou=z", true), (std::vector<std::string>{"cn=a", "ou=z"}));
  // Later separators stay in the second half, so a value may itself contain "=".
  EXPECT_EQ(LDAPUtil::seperate("a=b=c", "="), (std::pair<std::string, std::string>{"a", "b=c"}));
  EXPECT_EQ(LDAPUtil::seperate("abc", "="), (std::pair<std::string, std::string>{"abc", ""}));
}

// The first part is trimmed before it is split at "=", but the value is not trimmed again: " cn =
// Jo " becomes "cn = Jo" and then " Jo", with its blank kept.
TEST(LDAPUtil, UserFromBindDN) {
  struct Case {
    const char* dn;
    const char* user;
  } cases[] = {{"uid=jdoe,ou=people,o=lgw", "jdoe"}, {"cn=", "cn="}, {"", ""}, {"jdoe", "jdoe"},
               {" cn = Jo ,o=x", " Jo"}};
  for (const auto& c : cases) EXPECT_EQ(LDAPUtil::getUserFromBindDN(c.dn), c.user) << c.dn;
}

TEST(LDAPUtil, DnListsAndBindExclusions) {
  const std::vector<std::string> list{"cn=a,o=x", "CN=B, O=X"};
  EXPECT_TRUE(LDAPUtil::compareDNs(list, "cn=b,o=x"));
  EXPECT_FALSE(LDAPUtil::compareDNs(list, "cn=c,o=x"));
  EXPECT_FALSE(LDAPUtil::compareBindDNs(list, "cn=c,o=x"));
  EXPECT_TRUE(LDAPUtil::compareBindDNs({"*"}, "cn=anything"));
  // An excluded DN is one whole DN, never a piece of another.
  const std::vector<std::string> excluded{"uid=svc,ou=people,o=x"};
  struct Case {
    const char* dn;
    bool excluded;
  } cases[] = {{"UID=svc, ou=People,o=x", true},
               {"uid=evil,uid=svc,ou=people,o=x", false},
               {"uid=svc,ou=people,o=x,o=evil", false},
               {"cn=xuid=svc,ou=people,o=x", false},
               {"uid=svc,ou=people", false}};
  for (const auto& c : cases) EXPECT_EQ(LDAPUtil::compareBindDNs(excluded, c.dn), c.excluded) << c.dn;
  // The two strings are identical, so the false result shows that equal text plays no role.
  EXPECT_FALSE(LDAPUtil::compareSID("%B%B%B%AQIAAAAAAAUgAAAAIAIAAA==", "%B%B%B%AQIAAAAAAAUgAAAAIAIAAA=="));
}

// The walk passes objectClass and mail, which name no user, then UID, whose value is empty, and
// stops at sAMAccountName. The cn term is not reached, because the first child's whole subtree
// comes before the second child.
TEST(LDAPUtil, UserFromSearchFilterIsTheFirstNamingTermDepthFirst) {
  LDAPSearchRequestFilter root;
  root.terms.push_back({"objectClass", "person", {}, &root});
  auto child = std::make_unique<LDAPSearchRequestFilter>();
  // The pointer to the owning filter stays valid after child is moved into the tree: moving a
  // unique_ptr leaves the object at its address.
  child->terms.push_back({"mail", "x@y", {}, child.get()});
  auto grand = std::make_unique<LDAPSearchRequestFilter>();
  grand->terms.push_back({"UID", "", {}, grand.get()});
  grand->terms.push_back({"sAMAccountName", "jo*", {}, grand.get()});
  child->children.push_back(std::move(grand));
  root.children.push_back(std::move(child));
  auto later = std::make_unique<LDAPSearchRequestFilter>();
  later->terms.push_back({"cn", "late", {}, later.get()});
  root.children.push_back(std::move(later));
  EXPECT_EQ(LDAPUtil::getUserFromSearchFiler(root), "jo*");
  EXPECT_EQ(LDAPUtil::getUserFromSearchFiler(LDAPSearchRequestFilter{}), "");
}

TEST(LDAPUtil, BindLogTextsNeverShowThePassword) {
  Asn1Parser p;
  p.LoadData(ldapcapture::bytes(ldapcapture::kBindRequest));
  const std::string text = LDAPUtil::bindReqToString(p.RootNode());
  // Comparing the whole text makes the test fail if a further field, such as the password, is ever
  // printed.
  EXPECT_EQ(text,
            "BindReq bindDN: uid=alice,ou=people,dc=example,dc=com, policyOID: , policyValue: 0, ldapVersion: 3");
  EXPECT_EQ(LDAPUtil::operationOf(p.RootNode()), LDAPUtil::BIND_REQ);
  Asn1Parser r;
  r.LoadData(ldapcapture::bytes(ldapcapture::kBindResponse));
  EXPECT_EQ(LDAPUtil::bindRespToString(r.RootNode()), "BindResp resultCode: 0, macthedDN: , errorMessage: ");
  EXPECT_EQ(LDAPUtil::opName(LDAPUtil::EXTENDED_REQ), "EXTENDED_REQ");
  // 17 falls in the gap between ABANDON_REQ (16) and SEARCH_REF_RESP (19), so there is no name to
  // give.
  EXPECT_EQ(LDAPUtil::opName(17), "17");
  // A control value of 5 octets cannot be read as an integer.
  Asn1Parser c;
  c.LoadData(ldapcapture::bytes("301a020101600702010304008000a00c300a04017802050102030405"));
  EXPECT_THROW(LDAPUtil::bindReqToString(c.RootNode()), FormatError);
}

}  // namespace
}  // namespace asx
