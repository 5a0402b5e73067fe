// The connection runtime: which thread runs which connection, and when.
//
// Design. Connections are served by a few worker threads, about one per
// core, that all wait on one shared readiness poller (epoll or kqueue,
// platform/poller). A worker takes one ready connection at a time and runs
// its connection loop (http/connection) as straight-line code: the request
// reader, the response writer and the file service read and write as they
// always did. Only the wait for the next request head does not block: when
// its bytes have not arrived, the loop parks the connection and the worker
// goes back to the poller. A parked connection holds no thread, no stack
// and no buffer: a slot in the table below and its small record.
//
// This shape was chosen over state machines and coroutines because it
// keeps every reply path readable as the sequence of steps it is, while
// idle connections (the many) cost nothing. What does block inside a
// request (a peer that reads its reply slowly, a body sent slowly, a file
// system call that hangs) blocks only the worker running that request.
// A monitor watches the workers: one that has been inside the same
// connection for a whole tick (10 ms) counts as stuck, and for every stuck
// worker the monitor starts another, so that about one worker per core is
// always free to take the other connections. A stuck worker holds only its
// own connection (each wait takes one connection), so nothing is stranded
// behind it. When stuck workers come free again, the extra ones end. The
// thread count is thus the core count plus the operations blocked right
// now, never the connection count.
//
// A connection's slot word (http/slot_word.h) holds a generation, a state
// (free, idle, running, running with news) and whether a report said the
// peer has ended its side. The poller reports (slot, generation), so a report about a
// connection that has since ended finds another generation and is dropped;
// a report that finds its connection running marks it, and the running
// worker looks again before it parks. Sockets are watched edge-triggered: a
// report comes for each arrival of new bytes. A short read takes everything
// there was, so after a reply the loop parks without reading again, unless
// the peer has ended its side: its end of input may then be waiting behind
// the bytes read, and no report of it would follow.
//
// The monitor also closes connections that end with a 500 ms wait after
// shutting down their sending side: they wait in a queue, not in a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "platform/poller.h"

namespace http {

class ConnectionRuntime {
 public:
  // `active` counts the open connections: raised when one is adopted,
  // lowered once its socket is closed.
  ConnectionRuntime(Handler& handler, std::atomic<int>& active);
  ~ConnectionRuntime();
  ConnectionRuntime(const ConnectionRuntime&) = delete;
  ConnectionRuntime& operator=(const ConnectionRuntime&) = delete;

  // Start() creates the poller and starts the workers and the monitor.
  // Returns 0 or an errno value.
  [[nodiscard]] int Start();

  // Adopt() serves the accepted, configured socket `fd` from now on; the
  // runtime closes it when the connection ends.
  void Adopt(int fd, std::string peer);


 private:
  struct Record;
  struct Slot {
    // The slot word (http/slot_word.h): generation << 3 | peer-closed bit
    // (4) | state. Shared by the worker running the connection and those
    // taking reports about it; changed only through ApplySlotEvent(), whose
    // table is (g: the word's generation, e: the event's, P: the
    // peer-closed bit, kept unless the row says otherwise):
    //
    //   state     | Report       | ReportEnd      | Park       | Resume       | End         | Adopt
    //   ----------+--------------+----------------+------------+--------------+-------------+-----------
    //   any, e!=g | =, Drop      | =, Drop        | =, Refused | =, Refused   | =, Refused  | =, Refused
    //   Free      | =, Drop      | =, Drop        | =, Refused | =, Refused   | =, Refused  | Idle, None
    //   Idle      | Running, Run | Running+P, Run | =, Refused | =, Refused   | Free*, None | =, Refused
    //   Running   | Notified,    | Notified+P,    | Idle, None | =, Refused   | Free*, None | =, Refused
    //             |   None       |   None         |            |              |             |
    //   Notified  | =, None      | +P, None       | =, Resume  | Running, Run | Free*, None | =, Refused
    //
    // Free*: free under generation g + 1, P cleared. Who sends what:
    // Adopt() adopts; a worker's poller report is Report or ReportEnd and
    // runs the connection on Run; the running worker parks, resumes on
    // Resume, and ends; Adopt() also ends (from Idle) when the watch could
    // not begin, so that no report can reach the connection.
    std::atomic<uint64_t> word{0};
    Record* record = nullptr;  // set while the slot holds a connection
  };
  struct Worker {
    std::atomic<bool> busy{false};
    std::atomic<uint64_t> progress{0};  // connections taken so far
    uint64_t seen_progress = 0;         // the monitor's last look
    bool stuck = false;                 // as of the last count
  };
  struct PendingClose {
    std::chrono::steady_clock::time_point at;
    int fd;
  };

  static constexpr size_t kChunkSlots = 4096;
  static constexpr size_t kMaxChunks = 4096;

  Slot& SlotAt(uint32_t index) const;
  uint32_t AllocateSlot();
  void WorkerLoop(Worker* self);
  void Take(uint64_t tag, bool peer_closed);
  void End(uint32_t index, uint32_t generation, bool wait_before_close);
  bool ShouldRetire(Worker* self);
  void MonitorLoop();
  // Tick() counts the stuck workers and starts one for each; returns
  // whether any worker was busy.
  bool Tick();
  void StartWorkerLocked();
  // StartSparesLocked() starts workers until about one per core is free;
  // returns the stuck count.
  int StartSparesLocked();

  Handler& handler_;
  std::atomic<int>& active_;
  int poller_ = -1;
  platform::Wakeup wakeup_;  // ends the workers' waits when stopping
  unsigned target_workers_ = 2;

  // Slots live in chunks that are never freed before the runtime is, so a
  // stale report can always look at its slot.
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  std::mutex slots_mu_;
  std::vector<uint32_t> free_slots_;
  uint32_t next_slot_ = 0;

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> live_workers_{0};
  std::atomic<int> stuck_workers_{0};

  std::mutex monitor_mu_;
  std::condition_variable monitor_cv_;
  std::deque<PendingClose> pending_closes_;
  bool monitor_wake_ = false;       // a worker took a connection while the monitor slept
  std::atomic<bool> monitor_sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::thread monitor_;
};

}  // namespace http
