// A gate that holds threads the way a call into a hung file system does:
// in an uninterruptible wait, the parent side of vfork(), which neither a
// signal nor the ring's task-work notification ends. A thread held here
// truly cannot run until the gate opens. (Under ThreadSanitizer vfork() is
// a fork, whose parent waits interruptibly.)
#pragma once

#include <atomic>

namespace support {

class UninterruptibleGate {
 public:
  UninterruptibleGate();
  // Opens the gate: no thread stays held by a destroyed gate.
  ~UninterruptibleGate();
  UninterruptibleGate(const UninterruptibleGate&) = delete;
  UninterruptibleGate& operator=(const UninterruptibleGate&) = delete;

  // Hold() keeps the calling thread in the parent side of vfork() until
  // Open(); returns at once once the gate is open (or could not be made).
  void Hold();
  // Open() lets every held thread go, and every later one through.
  void Open();
  // Threads inside Hold() right now.
  int Held() const { return held_.load(); }
  // Waits up to `timeout_ms` until at least `count` threads are held.
  bool WaitHeld(int count, int timeout_ms) const;

 private:
  // The child of each held thread reads the pipe until its end: the gate
  // opens when the last write end closes (every child closes its own copy
  // first).
  int read_fd_ = -1;
  std::atomic<int> write_fd_{-1};
  std::atomic<int> held_{0};
};

}  // namespace support
