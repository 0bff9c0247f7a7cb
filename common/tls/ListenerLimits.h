#pragma once
// Bounds shared by the service's TCP listeners: how many clients fit below
// the process's descriptor limit, and the back-off of an accept loop whose
// accepts fail for lack of descriptors or memory (the pending client stays
// queued, so an immediate retry would fail again at once and spin).
#include <cstdint>
#include <string>

#include "common/log/Log.h"

namespace asx {

class ListenerLimits {
 public:
  // Descriptors kept for the rest of the service: log, configuration,
  // directory and agent connections.
  static constexpr uint64_t kReservedFiles = 64;

  // The configured limit, lowered so that the clients and what serving them
  // opens (perClient descriptors each) fit below fileLimit, with
  // kReservedFiles for the rest. fileLimit 0 means no limit; the result is
  // at least 1.
  static uint32_t effectiveConnectionLimit(uint32_t configured, uint64_t fileLimit, uint64_t openFiles,
                                           uint32_t perClient = 2);
  // The soft descriptor limit of the process; 0 when there is none.
  static uint64_t fileLimit();
  // Descriptors the process holds open now.
  static uint64_t openFileCount();
  // The backlog of a listening socket: the system's largest
  // (/proc/sys/net/core/somaxconn, else SOMAXCONN).
  static int listenBacklog();
};

// The failures of one accept loop in a row. Not thread-safe: owned by the loop.
class AcceptBackoff {
 public:
  static constexpr int kMaxDelayMs = 200;

  // Failures that concern one connection only (it went away before it was
  // accepted): the next accept is tried at once.
  static bool transient(int err);
  // Failures that a closed connection cures: out of descriptors or memory.
  static bool outOfResources(int err);

  // A failed accept (not transient): the first of a burst is logged as
  // "Listener Accept: accept: <error>", the rest are counted. Returns the
  // milliseconds to wait before the next attempt, longer each time up to kMaxDelayMs.
  int failed(const LogDispatcher& log, int err);
  // A successful accept: ends a burst, with one line telling how many failed.
  void succeeded(const LogDispatcher& log);
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

}  // namespace asx
