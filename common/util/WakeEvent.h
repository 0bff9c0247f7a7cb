#pragma once
// A descriptor that another thread makes readable to end a poll() at once,
// e.g. a listener's wait for clients when a stop is asked for. Put fd() into
// the poll set beside the descriptors waited for.
//
//   WakeEvent wake;                 // listener
//   pollfd p[2] = {{listenFd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
//   ::poll(p, 2, -1);
//   wake.signal();                  // any thread: ends that poll
namespace asx {

class WakeEvent {
 public:
  // Without a descriptor (the process is out of them) valid() is false and
  // signal() does nothing: the owner decides whether to fail or to poll with
  // a period instead.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Makes fd() readable until drain(); any thread, any number of times.
  void signal() const;
  // Makes fd() unreadable again (until the next signal()).
  void drain() const;
  // Waits up to ms (-1: no limit) for a signal and drains it; true when signalled.
  bool wait(int ms) const;

 private:
  int fd_ = -1;
};

}  // namespace asx
