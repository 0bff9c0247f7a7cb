#include "common/store/AMDB.h"

#include <sqlite3.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"

namespace asx {

namespace {

const char* const kCreateUsers =
    "CREATE TABLE if not exists Users(name TEXT, dn TEXT, objectGUID TEXT, ama TEXT, source TEXT, timestamp DATETIME "
    "DEFAULT CURRENT_TIMESTAMP)";
const char* const kCreateGroups =
    "CREATE TABLE if not exists Groups(name TEXT, dn TEXT, objectGUID TEXT, amca TEXT, source TEXT, timestamp "
    "DATETIME DEFAULT CURRENT_TIMESTAMP)";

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
                                  : "select ama from users where name=@key COLLATE NOCASE");
  s.bind("@key", key);
  return s.step() ? s.text(0) : std::string();
}

std::string AMDB::getAMCA(const std::string& key, bool byObjectGUID) {
  std::lock_guard<std::mutex> guard(lock_);
  Statement s(connection_, byObjectGUID ? "select amca from groups where objectGUID=@key"
                                        : "select amca from groups where dn=@key COLLATE NOCASE");
  s.bind("@key", key);
  return s.step() ? s.text(0) : std::string();
}

void AMDB::setAMA(const std::string& name, const std::string& dn, const std::string& objectGUID,
                  const std::string& ama) {
  std::lock_guard<std::mutex> guard(lock_);
  upsert(connection_, "select ama from users where name=@name COLLATE NOCASE",
         "update users set ama=@ama, dn=@dn, objectGUID=@objectGUID, timestamp=CURRENT_TIMESTAMP, source=@source "
         "where name=@name COLLATE NOCASE",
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
  upsert(connection_, "select amca from groups where dn=@dn COLLATE NOCASE",
         "update groups set amca=@amca, name=@name, objectGUID=@objectGUID, timestamp=CURRENT_TIMESTAMP, "
         "source=@source where dn=@dn COLLATE NOCASE",
         "insert into groups values(@name, @dn, @objectGUID, @amca, @source, CURRENT_TIMESTAMP)",
         {{"@dn", StringHelper::normalizeDN(dn)}, {"@name", name}, {"@objectGUID", objectGUID}, {"@amca", amca},
          {"@source", "VAD"}});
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
