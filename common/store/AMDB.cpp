#include "common/store/AMDB.h"

#include <sqlite3.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"

namespace asx {

namespace {

const char* const kCreateUsers =
    "CREATE TABLE if not exists Users(name TEXT, dn TEXT, objectGUID TEXT, ama TEXT, source TEXT, timestamp DATETIME "
    "DEFAULT CURRENT_TIMESTAMP)";
const char* const kCreateGroups =
    "CREATE TABLE if not exists Groups(name TEXT, dn TEXT, objectGUID TEXT, amca TEXT, source TEXT, timestamp "
    "DATETIME DEFAULT CURRENT_TIMESTAMP)";

// Names and DNs match ignoring case under the Unicode rules (SQLite's own
// NOCASE folds A to Z only). Registered on each connection; stored files
// carry no trace of it (no index or column uses it).
constexpr const char* kNoCase = "ASX_NOCASE";

int compareNoCase(void*, int aLen, const void* a, int bLen, const void* b) {
  return UnicodeCase::compareIgnoreCase(std::string_view(static_cast<const char*>(a), static_cast<size_t>(aLen)),
                                        std::string_view(static_cast<const char*>(b), static_cast<size_t>(bLen)));
}

// A group's DN in the form the console compares and stores it
// (StringHelper::cleanDN), so that rows another program wrote in another
// letter case or spacing are found. Registered on each connection like the
// collation.
constexpr const char* kCleanDN = "ASX_CLEANDN";

void cleanDNFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const std::string clean =
      StringHelper::cleanDN(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(context, clean.data(), static_cast<int>(clean.size()), SQLITE_TRANSIENT);
}

[[noreturn]] void raise(sqlite3* db, const std::string& what) {
  throw Error("Account Mgmt database: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement, finalised on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) raise(db, "prepare failed");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const char* name, const std::string& value) {
    const int i = sqlite3_bind_parameter_index(stmt_, name);
    if (i == 0) throw Error(std::string("Account Mgmt database: no parameter ") + name);
    if (sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      raise(db_, "bind failed");
    }
    return *this;
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_, "statement failed");
  }
  bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  while (s.step()) {
  }
}

// BEGIN IMMEDIATE takes the write lock up front, so the select and the write
// of a read-modify-write cannot interleave with the other program's.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// Updates the rows that lookup finds by the first value, or inserts one. The
// caller's lock orders this process's writers, the immediate transaction the
// other program's: the look-up and the write see no insert in between.
void upsert(sqlite3* db, const char* lookup, const char* update, const char* insert,
            const std::vector<std::pair<const char*, std::string>>& values) {
  Transaction tx(db);
  bool exists = false;
  {
    Statement s(db, lookup);
    s.bind(values.front().first, values.front().second);
    exists = s.step();
  }
  Statement w(db, exists ? update : insert);
  for (const auto& [parameter, value] : values) w.bind(parameter, value);
  w.step();
  tx.commit();
}

}  // namespace

AMDB::AMDB(const std::string& path) : path_(path) {
  const int rc = sqlite3_open_v2(path.c_str(), &connection_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = connection_ ? sqlite3_errmsg(connection_) : "out of memory";
    sqlite3_close(connection_);
    connection_ = nullptr;
    throw Error("Account Mgmt database: cannot open '" + path + "': " + msg);
  }
  try {
    sqlite3_busy_timeout(connection_, kBusyTimeoutMs);
    if (sqlite3_create_collation_v2(connection_, kNoCase, SQLITE_UTF8, nullptr, compareNoCase, nullptr) != SQLITE_OK)
      raise(connection_, "collation");
    if (sqlite3_create_function_v2(connection_, kCleanDN, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   cleanDNFunction, nullptr, nullptr, nullptr) != SQLITE_OK)
      raise(connection_, "function");
    exec(connection_, kCreateUsers);
    exec(connection_, kCreateGroups);
  } catch (...) {
    sqlite3_close(connection_);
    connection_ = nullptr;
    throw;
  }
}

AMDB::~AMDB() { sqlite3_close(connection_); }

std::string AMDB::getAMA(const std::string& key, bool byGUID) {
  std::lock_guard<std::mutex> guard(lock_);
  Statement s(connection_, byGUID ? "select ama from users where objectGUID=@key"
                                  : "select ama from users where name=@key COLLATE ASX_NOCASE");
  s.bind("@key", key);
  return s.step() ? s.text(0) : std::string();
}

std::string AMDB::getAMCA(const std::string& key, bool byObjectGUID) {
  std::lock_guard<std::mutex> guard(lock_);
  Statement s(connection_, byObjectGUID ? "select amca from groups where objectGUID=@key"
                                        : "select amca from groups where dn=@key COLLATE ASX_NOCASE");
  s.bind("@key", key);
  return s.step() ? s.text(0) : std::string();
}

void AMDB::setAMA(const std::string& name, const std::string& dn, const std::string& objectGUID,
                  const std::string& ama) {
  std::lock_guard<std::mutex> guard(lock_);
  upsert(connection_, "select ama from users where name=@name COLLATE ASX_NOCASE",
         "update users set ama=@ama, dn=@dn, objectGUID=@objectGUID, timestamp=CURRENT_TIMESTAMP, source=@source "
         "where name=@name COLLATE ASX_NOCASE",
         "insert into users values(@name, @dn, @objectGUID, @ama, @source, CURRENT_TIMESTAMP)",
         {{"@name", name}, {"@dn", dn}, {"@objectGUID", objectGUID}, {"@ama", ama}, {"@source", "VAD"}});
}

std::map<std::string, std::string> AMDB::readAll(const char* sql) {
  std::lock_guard<std::mutex> guard(lock_);
  Statement s(connection_, sql);
  std::map<std::string, std::string> out;
  while (s.step()) {
    if (s.isNull(0) || s.isNull(1)) throw Error("Account Mgmt database: a key or value is NULL");
    std::string key = s.text(0);
    if (!out.emplace(key, s.text(1)).second) {
      throw Error("Account Mgmt database: the key '" + key + "' is stored more than once");
    }
  }
  return out;
}

std::map<std::string, std::string> AMDB::getAllAMAs(bool byObjectGUID) {
  return readAll(byObjectGUID ? "select objectGUID, ama from users" : "select name, ama from users");
}

std::map<std::string, std::string> AMDB::getAllAMCAs(bool byObjectGUID) {
  return readAll(byObjectGUID ? "select objectGUID, amca from groups" : "select dn, amca from groups");
}

void AMDB::setAMCA(const std::string& name, const std::string& dn, const std::string& objectGUID,
                   const std::string& amca) {
  std::lock_guard<std::mutex> guard(lock_);
  // Every row that names the group, whatever letter case or spacing its DN
  // was written in, gets the value; one of them (unless one has it already)
  // takes the cleaned DN, which the gateway service's look-up, ignoring
  // case, still finds. The others keep their texts: two rows of one text
  // would make the bulk read fail.
  const std::vector<std::pair<const char*, std::string>> values = {{"@dn", StringHelper::cleanDN(dn)},
                                                                   {"@name", name},
                                                                   {"@objectGUID", objectGUID},
                                                                   {"@amca", amca},
                                                                   {"@source", "VAD"}};
  Transaction tx(connection_);
  bool exists = false;
  {
    Statement s(connection_, "select 1 from groups where ASX_CLEANDN(dn)=@dn limit 1");
    s.bind("@dn", values.front().second);
    exists = s.step();
  }
  if (!exists) {
    Statement w(connection_, "insert into groups values(@name, @dn, @objectGUID, @amca, @source, CURRENT_TIMESTAMP)");
    for (const auto& [parameter, value] : values) w.bind(parameter, value);
    w.step();
  } else {
    Statement w(connection_,
                "update groups set amca=@amca, name=@name, objectGUID=@objectGUID, timestamp=CURRENT_TIMESTAMP, "
                "source=@source where ASX_CLEANDN(dn)=@dn");
    for (const auto& [parameter, value] : values) w.bind(parameter, value);
    w.step();
    Statement d(connection_,
                "update groups set dn=@dn where rowid=(select min(rowid) from groups where ASX_CLEANDN(dn)=@dn) "
                "and not exists(select 1 from groups where dn=@dn)");
    d.bind("@dn", values.front().second);
    d.step();
  }
  tx.commit();
}

void AMDB::getStats(int64_t& users, int64_t& groups) {
  users = 0;
  groups = 0;
  std::lock_guard<std::mutex> guard(lock_);
  {
    Statement s(connection_, "SELECT count(*) from users");
    if (s.step()) users = s.integer(0);
  }
  Statement s(connection_, "SELECT count(*) from groups");
  if (s.step()) groups = s.integer(0);
}

}  // namespace asx
