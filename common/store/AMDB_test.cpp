/*
 * Exercises the AMDB store on a real SQLite file and uses the sqlite3 command-line tool as an
 * independent second view of the same data. A test opens AMDB on a path in its own temporary
 * directory, writes through the store or through raw SQL, and checks the result from the other
 * side. Single-process tests pin down the matching, update and error rules; others fork processes
 * or start threads to check locking. Forked children report through their exit codes, because a
 * failed expectation in a child would not reach the parent's result.
 */
#include "common/store/AMDB.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

// Runs the statements in a separate process with its own connection, so it sees only what AMDB has
// committed. A nonzero exit fails the test but does not stop it. The expected strings rely on the
// shell's list format: columns joined by "|", a newline after each row, and nothing printed for an
// empty text.
std::string sql(const std::string& db, const std::string& statement) {
  const auto r = test::run({"sqlite3", db, statement});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.out;
}

class AMDBTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this one
  // calls dir_.file.
  std::string path_ = dir_.file("AccountMgmt.db");
};

TEST_F(AMDBTest, SchemaIsExactlyTheTwoTables) {
  { AMDB db(path_); }
  // The reference is a file made by the sqlite3 shell from the same statements.
  const std::string ref = dir_.file("ref.db");
  sql(ref,
      "CREATE TABLE if not exists Users(name TEXT, dn TEXT, objectGUID TEXT, ama TEXT, source TEXT, timestamp DATETIME "
      "DEFAULT CURRENT_TIMESTAMP);"
      "CREATE TABLE if not exists Groups(name TEXT, dn TEXT, objectGUID TEXT, amca TEXT, source TEXT, timestamp "
      "DATETIME DEFAULT CURRENT_TIMESTAMP);");
  // SQLite drops "if not exists" when it stores a statement, so the printed schema starts with
  // plain CREATE TABLE. Comparing with the reference first separates a wrong schema from a change
  // in how the shell prints one.
  const std::string schema = sql(path_, ".schema");
  EXPECT_EQ(schema, sql(ref, ".schema"));
  EXPECT_EQ(schema,
            "CREATE TABLE Users(name TEXT, dn TEXT, objectGUID TEXT, ama TEXT, source TEXT, timestamp DATETIME DEFAULT "
            "CURRENT_TIMESTAMP);\n"
            "CREATE TABLE Groups(name TEXT, dn TEXT, objectGUID TEXT, amca TEXT, source TEXT, timestamp DATETIME "
            "DEFAULT CURRENT_TIMESTAMP);\n");
}

TEST_F(AMDBTest, ReopenKeepsRows) {
  {
    AMDB db(path_);
    db.setAMA("alice", "cn=alice", "", "VAM1:A1:M:");
  }
  AMDB again(path_);
  EXPECT_EQ(again.getAMA("alice", false), "VAM1:A1:M:");
  // sqlite_master lists indexes and triggers as well as tables, so the count of 2 shows that
  // neither opening added anything beyond the two tables.
  EXPECT_EQ(sql(path_, "select count(*) from sqlite_master"), "2\n");
}

TEST_F(AMDBTest, SetInsertsThenUpdatesOneRow) {
  AMDB db(path_);
  // Starting at -1 makes sure that the zeros below were written by getStats.
  int64_t users = -1, groups = -1;
  db.getStats(users, groups);
  EXPECT_EQ(users, 0);
  EXPECT_EQ(groups, 0);
  // An unknown name gives an empty string, not an exception; exceptions are for engine errors.
  EXPECT_EQ(db.getAMA("bob", false), "");

  db.setAMA("bob", "cn=bob,dc=x", "", "VAM1:A0:M:");
  EXPECT_EQ(db.getAMA("bob", false), "VAM1:A0:M:");
  db.getStats(users, groups);
  EXPECT_EQ(users, 1);
  // The source "VAD" is not an argument: setAMA fills it in itself. The empty GUID shows as two
  // adjacent bars.
  EXPECT_EQ(sql(path_, "select name,dn,objectGUID,ama,source from users"), "bob|cn=bob,dc=x||VAM1:A0:M:|VAD\n");

  // CURRENT_TIMESTAMP has a resolution of one second, so two writes in quick succession could
  // carry equal times. Backdating the row makes a refreshed timestamp visible, and the changed
  // source shows that an update sets it back to "VAD".
  sql(path_, "update users set timestamp='2000-01-01 00:00:00', source='other'");
  db.setAMA("bob", "cn=bob2,dc=x", "G-1", "VAM1:A1:M:");
  EXPECT_EQ(sql(path_, "select name,dn,objectGUID,ama,source from users"), "bob|cn=bob2,dc=x|G-1|VAM1:A1:M:|VAD\n");
  EXPECT_EQ(sql(path_, "select timestamp > '2000-01-01 00:00:00' from users"), "1\n");
  db.getStats(users, groups);
  EXPECT_EQ(users, 1);
  EXPECT_EQ(db.getAMA("G-1", true), "VAM1:A1:M:");
  EXPECT_EQ(db.getAMA("bob", true), "") << "by GUID does not match the name";
}

TEST_F(AMDBTest, UpdateRewritesEveryRowOfTheName) {
  AMDB db(path_);
  // The schema has no unique constraint, so another program can store a name twice. setAMA then
  // has to update both rows and must not add a third.
  sql(path_, "insert into users(name, ama) values('dup','a'); insert into users(name, ama) values('dup','b')");
  db.setAMA("dup", "cn=dup", "", "new");
  EXPECT_EQ(sql(path_, "select ama from users"), "new\nnew\n");
}

TEST_F(AMDBTest, NamesAreLookedUpWithoutRegardToCase) {
  AMDB db(path_);
  db.setAMA("Bob", "cn=Bob", "", "v1");
  EXPECT_EQ(db.getAMA("bob", false), "v1");
  EXPECT_EQ(db.getAMA("BOB", false), "v1");
  // The update matches "Bob" while ignoring case and changes the value only; the name keeps the
  // spelling it was first stored with.
  db.setAMA("BOB", "cn=Bob", "", "v2");
  EXPECT_EQ(sql(path_, "select name, ama from users"), "Bob|v2\n") << "updated, not added";
}

TEST_F(AMDBTest, NonAsciiNamesAndDnsMatchIgnoringCaseToo) {
  sql(path_, "select 1");  // the file exists before the service opens it, as a console-made store does
  AMDB db(path_);
  db.setAMA("jürgen", "uid=jürgen,dc=example", "", "v1");
  // SQLite's built-in NOCASE folds ASCII letters only, so matching "ü" with "Ü" depends on the
  // store's own collation.
  EXPECT_EQ(db.getAMA("JÜRGEN", false), "v1");
  EXPECT_EQ(db.getAMA("Jürgen", false), "v1");
  // Only case is folded: a letter with a diacritic stays different from the plain one.
  EXPECT_EQ(db.getAMA("jurgen", false), "");
  db.setAMA("JÜRGEN", "uid=jürgen,dc=example", "", "v2");
  EXPECT_EQ(sql(path_, "select name, ama from users"), "jürgen|v2\n") << "updated, not added";
  sql(path_, "insert into groups(name, dn, amca) values('Ärzte', 'cn=Ärzte,dc=example', 'VAM1:x')");
  EXPECT_EQ(db.getAMCA("CN=ÄRZTE,DC=EXAMPLE", false), "VAM1:x");
  // The sqlite3 tool, without the service's collation, still reads the file.
  EXPECT_EQ(sql(path_, "select count(*) from users where name='jürgen'"), "1\n");
}

TEST_F(AMDBTest, QuotesAndInjectionTextAreJustNames) {
  AMDB db(path_);
  db.setAMA("alice", "", "", "alice-value");
  // The single quote would end a string literal if the name were pasted into the statement; as a
  // bound value it is ordinary text.
  const std::string odd = "o'brien\"; drop table users; --";
  db.setAMA(odd, "cn=o'brien", "", "odd-value");
  EXPECT_EQ(db.getAMA(odd, false), "odd-value");
  // No user has this text as a name, so the result is empty and not alice's value. The "%" below
  // likewise shows that names are compared for equality, not as LIKE patterns.
  EXPECT_EQ(db.getAMA("x' OR '1'='1", false), "");
  EXPECT_EQ(db.getAMA("%", false), "");
  int64_t users = 0, groups = 0;
  db.getStats(users, groups);
  EXPECT_EQ(users, 2);
}

TEST_F(AMDBTest, GroupsAreFoundByDnOrGuidNotByName) {
  AMDB db(path_);
  sql(path_, "insert into groups(name, dn, objectGUID, amca, source) values('g1', 'CN=G1,DC=x', 'GUID-1', "
             "'VAM1:MFAType=fido2', 'console')");
  // With false, getAMCA searches the dn column, whereas getAMA searches the name column. A group's
  // plain name therefore finds nothing.
  EXPECT_EQ(db.getAMCA("g1", false), "");
  EXPECT_EQ(db.getAMCA("CN=G1,DC=x", false), "VAM1:MFAType=fido2");
  EXPECT_EQ(db.getAMCA("cn=g1,dc=X", false), "VAM1:MFAType=fido2");
  EXPECT_EQ(db.getAMCA("GUID-1", true), "VAM1:MFAType=fido2");
  EXPECT_EQ(db.getAMCA("CN=G1,DC=x", true), "");
  int64_t users = 0, groups = 0;
  db.getStats(users, groups);
  EXPECT_EQ(groups, 1);
}

TEST_F(AMDBTest, OpenFailuresAndEngineErrorsThrow) {
  EXPECT_THROW(AMDB(dir_.file("missing/AccountMgmt.db")), Error);
  // This file is long enough to be a database page but lacks the SQLite header. SQLite notices
  // that only when it first reads the file, not in sqlite3_open, so the constructor has to touch
  // the content in order to throw.
  test::writeFile(dir_.file("garbage.db"), std::string(4096, 'x'));
  EXPECT_THROW(AMDB(dir_.file("garbage.db")), Error);
  AMDB db(path_);
  // The table disappears under an open connection. The calls must then throw, because an empty
  // result would look the same as an unknown user.
  sql(path_, "drop table users");
  EXPECT_THROW(db.getAMA("a", false), Error);
  EXPECT_THROW(db.setAMA("a", "", "", ""), Error);
}

TEST_F(AMDBTest, WaitsForAnotherWriterInsteadOfFailing) {
  AMDB db(path_);
  db.setAMA("u", "", "", "before");
  // The pipe orders the two processes: the parent reads only after the child holds the lock.
  // Without it the parent could get in first and see "before".
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // Another program holds the write lock for 1.5 s.
    sqlite3* other = nullptr;
    // The child opens its own connection because an SQLite connection must not be used across a
    // fork. It leaves through _exit, which skips the destructors of the inherited db and dir_.
    if (sqlite3_open(path_.c_str(), &other) != SQLITE_OK) ::_exit(2);
    // An exclusive transaction keeps out readers too in rollback-journal mode, which is why even
    // getAMA has to wait.
    if (sqlite3_exec(other, "BEGIN EXCLUSIVE; update users set ama='other'", nullptr, nullptr, nullptr) != SQLITE_OK)
      ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
    sqlite3_close(other);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.getAMA("u", false), "other");
  // The clock starts after the child's byte arrives, so the measured wait can be somewhat shorter
  // than 1500 ms. The 500 ms margin absorbs that scheduling delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  db.setAMA("u", "", "", "after");
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  // The child's exit code names the step that failed: 2 for open, 3 for taking the lock, 4 for the
  // commit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(db.getAMA("u", false), "after");
}

TEST_F(AMDBTest, TwoProcessesWritingAtOnceLoseNothing) {
  { AMDB create(path_); }
  constexpr int kUsers = 150;
  // The creating store above is closed before the forks, so neither child inherits an open
  // connection.
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = ::fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      try {
        AMDB db(path_);  // each program has its own connection
        for (int i = 0; i < kUsers; ++i) {
          const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
          db.setAMA(name, "cn=" + name, "", "v" + std::to_string(i));
          if (db.getAMA(name, false) != "v" + std::to_string(i)) ::_exit(2);
          // Both processes update the same user too.
          db.setAMA("shared", "cn=shared", "", "from p" + std::to_string(p));
          // Either process may have written the shared row last, so only the start of the value
          // can be checked; rfind with position 0 tests for a prefix.
          if (db.getAMA("shared", false).rfind("from p", 0) != 0) ::_exit(3);
        }
      } catch (const std::exception&) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  AMDB db(path_);
  int64_t users = 0, groups = 0;
  db.getStats(users, groups);
  // Two processes with 150 own names each, plus the shared row, make 301.
  EXPECT_EQ(users, 2 * kUsers + 1) << "one row per name, the shared one included";
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kUsers; ++i) {
      EXPECT_EQ(db.getAMA("p" + std::to_string(p) + "-" + std::to_string(i), false), "v" + std::to_string(i));
    }
  }
}

TEST_F(AMDBTest, ThreadsShareOneConnection) {
  AMDB db(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 40; ++i) {
        // The 40 rounds of a thread reuse 10 names, so six threads leave 60 rows. "t3-9" is
        // written at i = 9, 19, 29 and 39, hence the final value "39".
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        db.setAMA(name, "", "", std::to_string(i));
        (void)db.getAMA(name, false);
        int64_t u = 0, g = 0;
        db.getStats(u, g);
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t users = 0, groups = 0;
  db.getStats(users, groups);
  EXPECT_EQ(users, 60);
  EXPECT_EQ(db.getAMA("t3-9", false), "39");
}

TEST_F(AMDBTest, SetAMCAKeepsOneRowPerGroupDn) {
  AMDB db(path_);
  EXPECT_TRUE(db.getAllAMCAs(false).empty()) << "an empty table gives an empty map";
  EXPECT_TRUE(db.getAllAMAs(true).empty());
  db.setAMCA("admins", "cn=admins, ou=groups ,dc=example,dc=com", "G1", "VAM1:MFARequired=1;MFAUpdate=0;ASPwd=");
  // The blanks around the commas of the DN are gone: setAMCA cleans the DN before storing it.
  EXPECT_EQ(sql(path_, "select name,dn,objectGUID,amca,source from groups"),
            "admins|cn=admins,ou=groups,dc=example,dc=com|G1|VAM1:MFARequired=1;MFAUpdate=0;ASPwd=|VAD\n");
  sql(path_, "update groups set timestamp='2000-01-01 00:00:00', source='other'");
  // Other spacing and letter case name the same group: its row is updated.
  db.setAMCA("Admins", "CN=admins,ou=groups,  dc=example,dc=com", "G2", "VAM1:MFARequired=3;MFAUpdate=0;ASPwd=1");
  EXPECT_EQ(sql(path_, "select name,dn,objectGUID,amca,source from groups"),
            "Admins|cn=admins,ou=groups,dc=example,dc=com|G2|VAM1:MFARequired=3;MFAUpdate=0;ASPwd=1|VAD\n")
      << "the row keeps its dn";
  EXPECT_EQ(sql(path_, "select timestamp > '2000-01-01 00:00:00' from groups"), "1\n");
  EXPECT_EQ(db.getAMCA("cn=admins,ou=groups,dc=example,dc=com", false), "VAM1:MFARequired=3;MFAUpdate=0;ASPwd=1")
      << "what the gateway service reads";
  // Values are bound, never part of the statement.
  db.setAMCA("x'); drop table groups; --", "cn=o'brien", "'", "v'");
  // The map's keys are DNs with false and GUIDs with true, here a single quote.
  EXPECT_EQ(db.getAllAMCAs(false).at("cn=o'brien"), "v'");
  EXPECT_EQ(db.getAllAMCAs(true).at("'"), "v'");
  EXPECT_EQ(db.getAllAMCAs(false).size(), 2u);
}

// Rows another program wrote with the DN in its own letter case and
// spacing: the console's write finds them, stores the cleaned DN, and what
// both programs read still works.
TEST_F(AMDBTest, SetAMCAFindsRowsWrittenElsewhereAndStoresTheCleanDn) {
  { AMDB create(path_); }
  sql(path_,
      "insert into groups values('Admins', 'CN=Admins, OU=Groups,DC=Example,DC=com', 'G0', 'old', 'other', "
      "'2000-01-01 00:00:00');"
      "insert into groups values('Ops', 'CN=Ops,DC=x', '', 'o1', 'other', '2000-01-01 00:00:00');"
      "insert into groups values('ops', 'cn=ops , dc=x', '', 'o2', 'other', '2000-01-01 00:00:00');"
      "insert into groups values('Other', 'cn=other,dc=x', '', 'keep', 'other', '2000-01-01 00:00:00');");
  AMDB db(path_);
  // The stored DN differs from this one in case and by a blank, yet the row is found and its dn
  // replaced by the cleaned form.
  db.setAMCA("admins", "cn=admins,ou=groups,dc=example,dc=com", "G1", "VAM1:ASPwd=1");
  EXPECT_EQ(sql(path_, "select name,dn,objectGUID,amca,source from groups where name like 'admins'"),
            "admins|cn=admins,ou=groups,dc=example,dc=com|G1|VAM1:ASPwd=1|VAD\n")
      << "one row, updated, with the cleaned DN";
  // Two rows of one group: both get the value, one the cleaned DN; texts stay distinct.
  db.setAMCA("ops", "CN=ops,dc=X", "", "VAM1:ASPwd=0");
  // "CN=ops,dc=X" was stored as "cn=ops,dc=x", so cleaning folds case as well as blanks. The
  // second row keeps its own text because two rows with an equal dn would make getAllAMCAs(false)
  // throw.
  EXPECT_EQ(sql(path_, "select name,dn,amca,source from groups where name like 'ops' order by rowid"),
            "ops|cn=ops,dc=x|VAM1:ASPwd=0|VAD\nops|cn=ops , dc=x|VAM1:ASPwd=0|VAD\n");
  db.setAMCA("ops", "cn=ops,dc=x", "", "VAM1:ASPwd=1");
  EXPECT_EQ(sql(path_, "select dn,amca from groups where name like 'ops' order by rowid"),
            "cn=ops,dc=x|VAM1:ASPwd=1\ncn=ops , dc=x|VAM1:ASPwd=1\n")
      << "the row with the cleaned DN keeps it, no second one gets it";
  EXPECT_EQ(sql(path_, "select amca, source from groups where name='Other'"), "keep|other\n");
  EXPECT_EQ(sql(path_, "select count(*) from groups"), "4\n");
  // What the gateway service reads (its group DNs ignoring case), and another program with plain SQL.
  EXPECT_EQ(db.getAMCA("CN=Admins,OU=Groups,DC=example,DC=com", false), "VAM1:ASPwd=1");
  // Plain NOCASE is enough for this DN because it is all ASCII.
  EXPECT_EQ(sql(path_, "select amca from groups where dn='CN=ADMINS,OU=GROUPS,DC=EXAMPLE,DC=COM' collate nocase"),
            "VAM1:ASPwd=1\n");
  const auto all = db.getAllAMCAs(false);
  // Keys are the stored texts, so "cn=ops , dc=x" counts as an entry of its own beside the cleaned
  // one.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at("cn=ops,dc=x"), "VAM1:ASPwd=1");
}

TEST_F(AMDBTest, BulkReadsByNameOrGuid) {
  AMDB db(path_);
  db.setAMA("alice", "cn=alice", "GA", "VAM1:A1:M:");
  db.setAMA("bob", "cn=bob", "GB", "VAM1:A0:M:");
  const auto byName = db.getAllAMAs(false);
  EXPECT_EQ(byName, (std::map<std::string, std::string>{{"alice", "VAM1:A1:M:"}, {"bob", "VAM1:A0:M:"}}));
  const auto byGuid = db.getAllAMAs(true);
  EXPECT_EQ(byGuid, (std::map<std::string, std::string>{{"GA", "VAM1:A1:M:"}, {"GB", "VAM1:A0:M:"}}));
}

TEST_F(AMDBTest, BulkReadsRefuseRepeatedKeysAndNulls) {
  AMDB db(path_);
  // One failing bulk read: rows fills the table, users picks the table, byGuid the key column, and
  // error is a part of the expected message. In the first case the names differ and only the GUIDs
  // collide; in the last it is the other way round with the DN. Their null timestamps do not cause
  // the error, since only key and value matter.
  struct Case {
    const char* rows;
    bool users;
    bool byGuid;
    const char* error;
  } cases[] = {
      {"insert into users values('a','cn=a','G','v1','x',null),('b','cn=b','G','v2','x',null)", true, true,
       "the key 'G' is stored more than once"},
      {"insert into users values(null,'cn=a','G','v1','x',null)", true, false, "NULL"},
      {"insert into users values('a','cn=a','G',null,'x',null)", true, false, "NULL"},
      {"insert into groups values('g','cn=g',null,'v','x',null)", false, true, "NULL"},
      {"insert into groups values('g','cn=g','1','v','x',null),('h','cn=g','2','w','x',null)", false, false,
       "the key 'cn=g' is stored more than once"},
  };
  for (const auto& c : cases) {
    // Rows left from the case before could raise the error in place of the new ones.
    sql(path_, "delete from users; delete from groups;");
    sql(path_, c.rows);
    try {
      if (c.users) {
        db.getAllAMAs(c.byGuid);
      } else {
        db.getAllAMCAs(c.byGuid);
      }
      // Reached only when the bulk read returned normally.
      ADD_FAILURE() << c.rows << ": no error";
    } catch (const Error& e) {
      EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr(c.error)) << c.rows;
    }
  }
}

TEST_F(AMDBTest, ConcurrentSetAMCAOfANewGroupLeavesOneRow) {
  { AMDB create(path_); }
  // Threads of one process on the shared connection, and a second process
  // with its own, all writing the same new group at once.
  constexpr int kRounds = 40;
  // The fork comes before the store is opened and before threads start, because a child gets only
  // the forking thread and must not inherit a connection.
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    try {
      AMDB other(path_);
      for (int i = 0; i < kRounds; ++i) other.setAMCA("g" + std::to_string(i), "cn=g" + std::to_string(i), "", "p");
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  AMDB db(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < kRounds; ++i) {
        db.setAMCA("g" + std::to_string(i), "cn=g" + std::to_string(i), "", "t" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Five writers make 200 calls for 40 groups. If looking up a group and inserting it were not one
  // atomic step, two writers could both find nothing and both insert. Which value wins is left
  // open.
  EXPECT_EQ(sql(path_, "select count(*), count(distinct dn) from groups"),
            std::to_string(kRounds) + "|" + std::to_string(kRounds) + "\n");
  EXPECT_EQ(db.getAllAMCAs(false).size(), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace asx
