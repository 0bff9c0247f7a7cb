#pragma once
// What the tests that run Talvex in an installation folder share: the
// account store with its two tables, and the wait until the web host takes
// connections.
#include <string>

#include "tests/support/TestSupport.h"

namespace asx::test {

// Creates the store's Users and Groups tables in the SQLite file at path,
// then runs rowsSql (INSERTs) with sqlite3.
RunResult createAccountStore(const std::string& path, const std::string& rowsSql);
// True once 127.0.0.1:port accepts a connection, within about 30 s.
bool waitUntilListening(int port);

}  // namespace asx::test
