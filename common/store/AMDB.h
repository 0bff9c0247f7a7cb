#pragma once
// The account store: account-management values of users ("ama") and groups
// ("amca") in an SQLite file that both programs open, each with one connection
// for the life of the process. Values are opaque text here.
//
// All operations on the connection are serialised by one lock of this object.
// Between the programs the engine's file locking coordinates: a connection
// waits up to kBusyTimeoutMs for the other program's write, and each
// read-modify-write runs in one immediate transaction. Users and groups are
// looked up without regard to the case of their names.
//
// Errors of the database engine throw asx::Error with the engine's message.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct sqlite3;

namespace asx {

class AMDB {
 public:
  static constexpr int kBusyTimeoutMs = 10000;

  // Opens (creating when missing; the folder must exist) and creates both
  // tables when missing. Throws asx::Error.
  explicit AMDB(const std::string& path);
  ~AMDB();
  AMDB(const AMDB&) = delete;
  AMDB& operator=(const AMDB&) = delete;

  // The ama of the first user whose objectGUID (byGUID) or name is key; "" when none.
  std::string getAMA(const std::string& key, bool byGUID);
  // The amca of the first group whose objectGUID (byObjectGUID) or dn is key; "" when none.
  std::string getAMCA(const std::string& key, bool byObjectGUID);
  // Updates every row of that user name (dn, objectGUID, ama, source "VAD",
  // timestamp now) or inserts one when there is none.
  void setAMA(const std::string& name, const std::string& dn, const std::string& objectGUID, const std::string& ama);
  // Every user's ama by objectGUID (byObjectGUID) or name. A key that comes
  // twice, or a NULL key or value, throws: the store holds no clear answer.
  std::map<std::string, std::string> getAllAMAs(bool byObjectGUID);
  // Every group's amca by objectGUID (byObjectGUID) or dn, on the same terms.
  std::map<std::string, std::string> getAllAMCAs(bool byObjectGUID);
  // Updates every row of the group's dn (compared in the StringHelper::cleanDN
  // form of both sides: parts trimmed, letter case ignored) with name,
  // objectGUID, amca, source "VAD" and timestamp now, or inserts one row
  // with the cleaned dn. A group's rows without a row of the cleaned dn
  // text get it on one of them. Concurrent calls for one new group leave one row.
  void setAMCA(const std::string& name, const std::string& dn, const std::string& objectGUID,
               const std::string& amca);
  // Numbers of rows in Users and Groups.
  void getStats(int64_t& users, int64_t& groups);

  const std::string& path() const { return path_; }

 private:
  std::map<std::string, std::string> readAll(const char* sql);

  std::string path_;
  sqlite3* connection_ = nullptr;
  std::mutex lock_;
};

}  // namespace asx
