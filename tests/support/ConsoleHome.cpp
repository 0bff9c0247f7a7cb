/*
 * Prepares the account store through the sqlite3 program and polls a port until a server answers.
 */
#include "tests/support/ConsoleHome.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace asx::test {

RunResult createAccountStore(const std::string& path, const std::string& rowsSql) {
  // The file must not hold these tables yet, as a plain CREATE TABLE fails on an existing one.
  return run({"sqlite3", path,
              "CREATE TABLE Users(name TEXT, dn TEXT, objectGUID TEXT, ama TEXT, source TEXT, timestamp DATETIME "
              "DEFAULT CURRENT_TIMESTAMP); CREATE TABLE Groups(name TEXT, dn TEXT, objectGUID TEXT, amca TEXT, "
              "source TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);" +
                  rowsSql});
}

bool waitUntilListening(int port) {
  // 300 tries with 100 ms between them make the 30 seconds.
  for (int i = 0; i < 300; ++i) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace asx::test
