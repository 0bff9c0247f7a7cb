#pragma once
// Entries of one directory search handed from the thread that reads them to
// one worker thread that works on them, in batches through a bounded queue:
// reading the next entries and working on the last ones run at once.
//
//   EntryPipeline p([&] { rows.clear(); }, [&](const LDAPEntry& e) { rows.add(e); });
//   p.restart();
//   connection.searchEach(..., [&](const LDAPEntry& e) { p.add(e); });
//   p.finish();  // every entry worked on; the worker's failure thrown here
//
// restart and work run on the worker only, one call at a time, in the order
// of the reader's calls, all before finish() returns. At most kBatches
// batches of kBatchSize entries wait at once: a reader faster than the
// worker waits for room.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ldap/LDAPConnection.h"

namespace asx::webconsole {

class EntryPipeline {
 public:
  static constexpr size_t kBatchSize = 128;
  static constexpr size_t kBatches = 8;

  EntryPipeline(std::function<void()> restart, std::function<void(const LDAPEntry&)> work);
  // Stops the worker; entries not yet worked on are dropped.
  ~EntryPipeline();
  EntryPipeline(const EntryPipeline&) = delete;
  EntryPipeline& operator=(const EntryPipeline&) = delete;

  // On the reading thread. The worker runs restart before the entries that follow.
  void restart();
  // A copy of entry for the worker; throws what work threw, once it failed.
  void add(const LDAPEntry& entry);
  // Waits until every entry was worked on; throws what work or restart threw.
  void finish();

 private:
  struct Batch {
    bool restart = false;  // restart runs before these entries
    std::vector<LDAPEntry> entries;
  };
  void hand(Batch&& batch);  // waits for room; throws the worker's failure
  void run();
  void stop(bool drop);  // closes the queue (emptied with drop) and joins the worker

  const std::function<void()> restart_;
  const std::function<void(const LDAPEntry&)> work_;
  Batch filling_;  // the reader's own
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Batch> queue_;
  bool closed_ = false;  // nothing more will come
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace asx::webconsole
