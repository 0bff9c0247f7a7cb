/*
 * Runs a bind and search cache through stored, refreshed, expired and evicted entries and checks
 * the result codes, counts and log lines. CacheFixture gives each cache a lifetime of 60 seconds
 * and a clock that stands still until a test changes now, so expiry needs no sleeping. request()
 * builds the search keys and answer() wraps them with entries for updateSearch(); a later lookup
 * hits only if it builds an equal request. The expiry tests move the clock first and then call
 * bind() or dump(), which drop expired entries before they report.
 */
#include "ldapgw/LDAPCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;

// A cache on a clock that the test moves.
struct CacheFixture {
  std::shared_ptr<LogDispatcher> log = std::make_shared<LogDispatcher>();
  // Borrowed: the log takes over the recorder in the constructor, so this pointer is good only
  // while log lives.
  test::SharedRecorder* rec = nullptr;
  // Far from the clock's zero on purpose: an entry left with the default storedTime would count as
  // 1000 hours old and expire at once instead of looking fresh.
  LDAPCache::Clock::time_point now = LDAPCache::Clock::time_point(1000h);
  NaxLGW::Config config;
  std::unique_ptr<LDAPCache> cache;
  explicit CacheFixture(uint32_t mode = 1, std::string path = "", size_t maxSearchBytes = LDAPCache::kMaxSearchBytes) {
    auto r = std::make_unique<test::SharedRecorder>();
    rec = r.get();
    log->addTarget(std::move(r));
    config.cacheMode = mode;
    config.cachePath = std::move(path);
    config.cacheOfflineTTL = 60;
    // The time source reads now through this, so a moved fixture would leave the cache looking at
    // the old object's clock. Tests keep the fixture where it was built.
    cache = std::make_unique<LDAPCache>(config, log, [this] { return now; }, maxSearchBytes);
  }
};

// One term gives an EQUALITY filter; any other number, none included, gives an AND. The order of
// terms and attrs is kept, which matters because the cache compares both by position.
LDAPSearchRequest request(const std::string& base, int32_t scope, std::vector<std::pair<std::string, std::string>> terms,
                          std::vector<std::string> attrs = {}) {
  LDAPSearchRequest r;
  r.baseObject = base;
  r.scope = scope;
  r.filter->operation = terms.size() == 1 ? LDAPSearchRequestFilter::EQUALITY : LDAPSearchRequestFilter::AND;
  // The last member is the address of the filter object that the term belongs to, not of r.
  for (auto& [n, v] : terms) r.filter->terms.push_back({n, v, {}, r.filter.get()});
  r.attributes = std::move(attrs);
  return r;
}

// storedTime and sizeBytes stay at their defaults, since updateSearch() sets them. An empty dns
// list makes a valid answer with no entries, which is still a hit with code 0.
std::shared_ptr<LDAPCacheObjectSearch> answer(LDAPSearchRequest r, std::vector<std::string> dns) {
  auto o = std::make_shared<LDAPCacheObjectSearch>();
  o->searchRequest = std::move(r);
  for (auto& dn : dns) o->searchEntries.push_back({dn, {{"cn", {"x"}}}});
  return o;
}

TEST(LDAPCache, BindAnswersByStoredPasswordUntilExpiry) {
  CacheFixture f;
  const std::string dn = "uid=alice,dc=example";
  EXPECT_EQ(f.cache->bind(dn, "pw"), 32);
  f.cache->updateBind(dn, "pw");
  struct Case {
    const char* name;
    std::string dn, password;
    int32_t code;
  };
  // The clock stands still during these cases, so a 32 here means an unknown DN and not an expired
  // one. A wrong password gives 49 and leaves the entry usable for the cases after it.
  for (const Case& c : std::vector<Case>{{"same password", dn, "pw", 0},
                                         {"other password", dn, "pw2", 49},
                                         {"empty password", dn, "", 49},
                                         {"DN in other case, blanks around the commas", "UID=Alice , DC=example", "pw", 0},
                                         {"DN in other case, other password", "uid=ALICE,dc=example", "pw2", 49},
                                         {"unknown DN", "uid=bob,dc=example", "pw", 32}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.cache->bind(c.dn, c.password), c.code);
  }
  // Valid up to and including the expiry moment, gone after it.
  f.now += 60s;
  EXPECT_EQ(f.cache->bind(dn, "pw"), 0);
  f.now += 1ms;
  // The hit one millisecond earlier did not restart the 60 seconds: a bind checks the stored time
  // but does not renew it.
  EXPECT_EQ(f.cache->bind(dn, "pw"), 32);
  EXPECT_EQ(f.rec->count(7, "Cache DN: uid=alice,dc=example expired."), 1u);
}

TEST(LDAPCache, DNsThatDifferInAnEscapedCommaOrBlankAreTwoUsers) {
  // Each pair names two entries of a directory: the password of one must not
  // let a client bind as the other, nor read its stored answers.
  struct Case {
    const char* name;
    std::string stored, other;
  };
  // In the C++ literals two backslashes are one in the DN. Dropping blanks after every comma would
  // turn "cn=Doe\, Jane" into "cn=Doe\,Jane" and merge two users. In the last pair the backslash
  // escapes the blank in one DN, so the comma separates; in the other it escapes the comma, so
  // ou=people is part of the cn value.
  for (const Case& c : std::vector<Case>{
           {"blank after an escaped comma", "cn=Doe\\,Jane,ou=people,dc=example", "cn=Doe\\, Jane,ou=people,dc=example"},
           {"the other way round", "cn=Doe\\, Jane,ou=people,dc=example", "cn=Doe\\,Jane,ou=people,dc=example"},
           {"escaped comma against a separator", "cn=Doe\\,ou=people,dc=example", "cn=Doe\\, ou=people,dc=example"},
           {"escaped trailing blank", "cn=Doe\\ ,ou=people,dc=example", "cn=Doe\\,ou=people,dc=example"},
       }) {
    SCOPED_TRACE(c.name);
    CacheFixture f;
    f.cache->updateBind(c.stored, "pw");
    f.cache->updateSearch(c.stored, answer(request("dc=example", 2, {{"uid", "x"}}), {"uid=x,dc=example"}));
    EXPECT_EQ(f.cache->bind(c.stored, "pw"), 0);
    // The code must be 32 and not 49: 49 would mean that the other DN found this user's entry and
    // only the password check stopped it.
    EXPECT_EQ(f.cache->bind(c.other, "pw"), 32);
    EXPECT_EQ(f.cache->search(c.other, request("dc=example", 2, {{"uid", "x"}})).result.resultCode, 32);
    EXPECT_EQ(f.cache->searchCount(c.other), 0u);
    // Letter case and blanks around the separators still do not matter.
    std::string upper = c.stored;
    // The cast to unsigned char is needed because toupper() is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(f.cache->bind(upper, "pw"), 0);
    EXPECT_EQ(f.cache->bind(" " + c.stored + " ", "pw"), 0);
    std::string spaced = c.stored;
    // rfind() picks the last ",dc=", which is a real separator in each of these DNs, so the blanks
    // go around it and not next to the escaped comma.
    spaced.replace(spaced.rfind(",dc="), 4, " , dc=");
    EXPECT_EQ(f.cache->bind(spaced, "pw"), 0);
    EXPECT_EQ(f.cache->search(upper, request("dc=example", 2, {{"uid", "x"}})).result.resultCode, 0);
  }
}

TEST(LDAPCache, ALogonWithASecondFactorIsNeverAnsweredOffline) {
  CacheFixture f;
  const std::string dn = "uid=alice,dc=example";
  f.cache->updateBind(dn, "pw");
  ASSERT_EQ(f.cache->bind(dn, "pw"), 0);
  // The user's next logon checked a code: neither the old password nor the one with the code opens offline.
  f.cache->updateBindSecondFactor("UID=Alice,dc=example");
  for (const char* password : {"pw", "pw123456", ""}) EXPECT_EQ(f.cache->bind(dn, password), 49) << password;
  EXPECT_EQ(f.rec->count(3, "Offline bind of 'uid=alice,dc=example' refused: the user's logon needs a second factor"),
            3u);
  // The DN keeps its entry as a mark of the refusal. Were it erased, the binds above would give 32
  // as for an unknown DN. The count of one also shows that the DN in other case reached the same
  // entry.
  EXPECT_EQ(f.cache->bindCount(), 1u);
  // A later logon without a second factor is cached again.
  f.cache->updateBind(dn, "pw2");
  EXPECT_EQ(f.cache->bind(dn, "pw2"), 0);
}

TEST(LDAPCache, RefreshedBindTakesTheNewPasswordAndTime) {
  CacheFixture f;
  f.cache->updateBind("cn=a", "old");
  f.now += 50s;
  f.cache->updateBind("cn=a", "new");
  f.now += 50s;
  // At 100 seconds the first store would have expired at 60, while the refresh at 50 lasts until
  // 110. So 49 shows a live entry whose old hash is gone; 32 would mean that the refresh had not
  // renewed the time.
  EXPECT_EQ(f.cache->bind("cn=a", "old"), 49);
  EXPECT_EQ(f.cache->bind("cn=a", "new"), 0);
  EXPECT_EQ(f.cache->bindCount(), 1u);
}

TEST(LDAPCache, EmptyDnOrPasswordIsNeverStored) {
  CacheFixture f;
  f.cache->updateBind("cn=a", "");
  f.cache->updateBind("", "pw");
  EXPECT_EQ(f.cache->bindCount(), 0u);
  // In LDAP a simple bind with a DN and no password is an unauthenticated bind, which a server may
  // accept without proving who the client is. Storing it would let anyone bind offline as that DN.
  EXPECT_EQ(f.cache->bind("cn=a", ""), 32);
}

TEST(LDAPCache, SearchHitsOnlyTheSameRequestOfTheSameUser) {
  CacheFixture f;
  const std::string u = "uid=alice,dc=example";
  f.cache->updateSearch(u, answer(request("dc=example", 2, {{"uid", "alice"}, {"cn", "a*"}}, {"cn", "mail"}),
                                  {"uid=alice,dc=example"}));
  struct Case {
    const char* name;
    std::string user;
    LDAPSearchRequest req;
    int32_t code;
  };
  // Each miss changes one thing against the stored request. Only the user's DN is folded; the base
  // is compared as plain text, so "DC=example" misses although it names the same entry.
  std::vector<Case> cases;
  cases.push_back({"identical", u, request("dc=example", 2, {{"uid", "alice"}, {"cn", "a*"}}, {"cn", "mail"}), 0});
  cases.push_back({"attributes reordered", u, request("dc=example", 2, {{"uid", "alice"}, {"cn", "a*"}}, {"mail", "cn"}), 32});
  cases.push_back({"filter parts reordered", u, request("dc=example", 2, {{"cn", "a*"}, {"uid", "alice"}}, {"cn", "mail"}), 32});
  cases.push_back({"other scope", u, request("dc=example", 1, {{"uid", "alice"}, {"cn", "a*"}}, {"cn", "mail"}), 32});
  cases.push_back({"base in other case", u, request("DC=example", 2, {{"uid", "alice"}, {"cn", "a*"}}, {"cn", "mail"}), 32});
  cases.push_back({"user in other case", "UID=Alice, dc=example",
                   request("dc=example", 2, {{"uid", "alice"}, {"cn", "a*"}}, {"cn", "mail"}), 0});
  cases.push_back({"no user", "", request("dc=example", 2, {{"uid", "alice"}, {"cn", "a*"}}, {"cn", "mail"}), 32});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LDAPSearchResult r = f.cache->search(c.user, c.req);
    EXPECT_EQ(r.result.resultCode, c.code);
    if (c.code == 0) {
      ASSERT_EQ(r.entries.size(), 1u);
      EXPECT_EQ(r.entries[0].objectName, "uid=alice,dc=example");
    } else {
      EXPECT_TRUE(r.entries.empty());
      EXPECT_EQ(r.result.diagnosticMessage, "No cache hit");
    }
  }
}

TEST(LDAPCache, StoringTheSameRequestReplacesItAtTheEnd) {
  CacheFixture f;
  const std::string u = "cn=u";
  f.cache->updateSearch(u, answer(request("o=x", 2, {{"uid", "a"}}), {"uid=a,o=x"}));
  f.cache->updateSearch(u, answer(request("o=x", 2, {{"uid", "b"}}), {"uid=b,o=x"}));
  f.cache->updateSearch(u, answer(request("o=x", 2, {{"uid", "a"}}), {"uid=a2,o=x"}));
  // The third store has the same request as the first and takes its place, so two answers remain,
  // not three.
  EXPECT_EQ(f.cache->searchCount(u), 2u);
  const LDAPSearchResult r = f.cache->search(u, request("o=x", 2, {{"uid", "a"}}));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].objectName, "uid=a2,o=x");
  // The replaced answer is now the last: it expires last.
  f.now += 30s;
  f.cache->updateSearch(u, answer(request("o=x", 2, {{"uid", "a"}}), {"uid=a3,o=x"}));
  f.now += 31s;
  // At 61 seconds (uid=b) is 61 seconds old and goes, while the answer for (uid=a), stored again
  // at 30, is 31 seconds old and stays.
  f.cache->dump();
  EXPECT_EQ(f.cache->searchCount(u), 1u);
  EXPECT_EQ(f.rec->count(7, "Cache DN: cn=u bo: o=x SUBTREE filters: (uid=b) expired."), 1u);
}

TEST(LDAPCache, UserListIsBounded) {
  CacheFixture f;
  // Stores 69 answers, numbered 0 to 68, at one clock time, so position alone decides which is
  // oldest. The last 64 remain, 5 to 68: "0" is gone and "68" is found.
  for (size_t i = 0; i < LDAPCache::kMaxSearchesPerUser + 5; ++i)
    f.cache->updateSearch("cn=u", answer(request("o=x", 2, {{"uid", std::to_string(i)}}), {}));
  EXPECT_EQ(f.cache->searchCount("cn=u"), LDAPCache::kMaxSearchesPerUser);
  EXPECT_EQ(f.cache->search("cn=u", request("o=x", 2, {{"uid", "0"}})).result.resultCode, 32);
  EXPECT_EQ(f.cache->search("cn=u", request("o=x", 2, {{"uid", "68"}})).result.resultCode, 0);
}

TEST(LDAPCache, StoredAnswersOfAllUsersAreBoundedInSize) {
  CacheFixture f(1, "", 2000);
  // Each answer holds ten entries of about 130 bytes: the budget keeps one.
  std::vector<std::string> dns(10, std::string(60, 'x'));
  f.cache->updateSearch("cn=a", answer(request("o=x", 2, {{"uid", "1"}}), dns));
  // Makes the answer of cn=a strictly older, so it is clear which user loses. Two answers of about
  // 1300 bytes exceed the 2000 allowed.
  f.now += 1s;
  f.cache->updateSearch("cn=b", answer(request("o=x", 2, {{"uid", "2"}}), dns));
  EXPECT_EQ(f.cache->search("cn=a", request("o=x", 2, {{"uid", "1"}})).result.resultCode, 32);
  EXPECT_EQ(f.cache->search("cn=b", request("o=x", 2, {{"uid", "2"}})).result.resultCode, 0);
  // Replacing and expiring answers give their bytes back.
  for (int i = 0; i < 50; ++i) {
    f.now += 1s;
    f.cache->updateSearch("cn=b", answer(request("o=x", 2, {{"uid", "2"}}), dns));
  }
  f.now += 1s;
  // About 1300 bytes plus this small answer fit in 2000. If the 50 replacements had left their
  // bytes in the total, the cache would look full and drop the older answer of cn=b.
  f.cache->updateSearch("cn=c", answer(request("o=x", 2, {{"uid", "3"}}), {"cn=small"}));
  EXPECT_EQ(f.cache->search("cn=b", request("o=x", 2, {{"uid", "2"}})).result.resultCode, 0);
  EXPECT_EQ(f.cache->search("cn=c", request("o=x", 2, {{"uid", "3"}})).result.resultCode, 0);
}

TEST(LDAPCache, StoredRequestsCountAgainstTheBudgetToo) {
  // Answers without entries still hold what the client sent: a large filter,
  // base or attribute list must not get past the budget, which keeps one.
  const std::string big(1500, 'v');
  struct Case {
    const char* name;
    // The tag makes the two stored requests differ, and calling make again with the same tag
    // rebuilds an equal request for the lookup. Each request holds over 1500 bytes, so two do not
    // fit in 2000.
    std::function<LDAPSearchRequest(const std::string& tag)> make;
  };
  for (const Case& c : std::vector<Case>{
           {"filter value", [&](const std::string& t) { return request("o=x", 2, {{"uid", t + big}}); }},
           {"base", [&](const std::string& t) { return request("o=" + t + big, 2, {{"uid", t}}); }},
           {"attribute list", [&](const std::string& t) { return request("o=x", 2, {{"uid", t}}, {big, t}); }},
       }) {
    SCOPED_TRACE(c.name);
    CacheFixture f(1, "", 2000);
    f.cache->updateSearch("cn=a", answer(c.make("1"), {}));
    f.now += 1s;
    f.cache->updateSearch("cn=b", answer(c.make("2"), {}));
    EXPECT_EQ(f.cache->search("cn=a", c.make("1")).result.resultCode, 32);
    EXPECT_EQ(f.cache->search("cn=b", c.make("2")).result.resultCode, 0);
  }
}

TEST(LDAPCache, DumpShowsCountsAndKeepsUsersWithoutEntries) {
  CacheFixture f;
  f.cache->updateBind("cn=a", "pw");
  f.cache->updateSearch("cn=a", answer(request("o=x", 0, {{"uid", "a"}}), {}));
  f.now += 61s;
  f.cache->dump();
  EXPECT_EQ(f.rec->count(7, "----- DUMP START -----"), 1u);
  // Zero because dump() removes expired entries before it counts.
  EXPECT_EQ(f.rec->count(7, "bindObjects: 0"), 1u);
  EXPECT_EQ(f.rec->count(7, "Cache DN: cn=a bo: o=x BASE filters: (uid=a) expired."), 1u);
  // The user stays in the map with an empty list after the last answer has expired, so users and
  // objects are counted apart.
  EXPECT_EQ(f.rec->count(7, "searchObjects users: 1 objects: 0"), 1u);
  EXPECT_EQ(f.rec->count(7, "----- DUMP END -----"), 1u);

  f.cache->updateBind("cn=b", "pw");
  f.cache->dump();
  EXPECT_EQ(f.rec->count(7, "DN: cn=b dateExpires: "), 1u);
}

TEST(LDAPCache, PasswordsAreNotKeptInTheClearNorAsPlainDigests) {
  CacheFixture f;
  f.cache->updateBind("cn=a", "Secret-123");
  f.cache->dump();
  // Looks through every recorded line of any level, those of dump() included.
  for (const auto& [level, text] : f.rec->got) EXPECT_EQ(text.find("Secret-123"), std::string::npos) << text;
  // Two caches of one process share the key: the hash is the process's, not the object's.
  CacheFixture g;
  g.cache->updateBind("cn=a", "Secret-123");
  EXPECT_EQ(g.cache->bind("cn=a", "Secret-123"), 0);
}

TEST(LDAPCache, MarkerFileOfMode2StaysEmpty) {
  test::TempDir dir;
  const std::string path = dir.file("LGWCache.dat");
  {
    CacheFixture f(1, path);
    // Mode 1 ignores the path: the update succeeds and makes no file.
    f.cache->updateBind("cn=a", "pw");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  CacheFixture f(2, path);
  f.cache->updateBind("cn=a", "pw");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  f.cache->updateSearch("cn=a", answer(request("o=x", 0, {{"uid", "a"}}), {"uid=a,o=x"}));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // load() reads nothing and gives an empty cache; a missing file is an error.
  NaxLGW::Config c;
  c.cacheMode = 2;
  c.cachePath = path;
  EXPECT_EQ(LDAPCache::load(c, f.log)->bindCount(), 0u);
  // The folder "missing" does not exist, so the file can be neither opened here nor created
  // further down.
  c.cachePath = dir.file("missing/LGWCache.dat");
  EXPECT_THROW(LDAPCache::load(c, f.log), std::exception);

  // A marker that cannot be made fails the update; the entry stays stored.
  CacheFixture broken(2, dir.file("missing/LGWCache.dat"));
  EXPECT_THROW(broken.cache->updateBind("cn=a", "pw"), std::exception);
  // The entry is stored before the marker is written, so the exception does not undo it.
  EXPECT_EQ(broken.cache->bind("cn=a", "pw"), 0);
}

}  // namespace
}  // namespace asx
