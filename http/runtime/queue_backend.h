// How the connection runtime (http/runtime/runtime_core.h) meets the kernel
// for one kind of queue: a readiness poller (poller_backend.cc: epoll or
// kqueue, platform/poller.h) or a ring (ring_backend.cc: io_uring,
// platform/io_ring.h). The core decides which thread runs which report,
// and when; a backend turns a queue's kernel object into reports, runs a
// connection the way its sockets are driven, and ends it. One backend
// serves every queue of a runtime; the core picks it once, at Start().
//
// The calls per request are Wait(), Run() and Park(); End() once per
// connection. None of the others is on the request path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/connection.h"
#include "http/recv_inbox.h"
#include "platform/poller.h"

namespace http::runtime {

struct Queue;
struct Record;
struct Slot;
struct Worker;

class QueueBackend {
 public:
  virtual ~QueueBackend() = default;

  // MakeQueue() creates `queue`'s poller or ring, which watches the
  // queue's look-up wake-up and the runtime's wake-up (both made by the
  // core). Returns 0 or an errno value; CloseQueue() closes what it made
  // (also after a failure).
  [[nodiscard]] virtual int MakeQueue(Queue& queue) = 0;
  virtual void CloseQueue(Queue& queue) = 0;

  // InboxOf() is where a new connection of `slot` reads its bytes from:
  // the slot's inbox, or null when it reads its socket itself.
  virtual RecvInbox* InboxOf(Slot& slot) = 0;
  // Watch() has the new connection (adopted in `slot`, on `queue`) reported
  // from now on; false when it cannot be: the core then ends it, since no
  // report would ever run it.
  [[nodiscard]] virtual bool Watch(Slot& slot, uint32_t index, uint32_t generation, int fd, size_t queue) = 0;

  // Wait() waits up to `timeout_ms` (-1: without limit) on `queue` and
  // stores up to `capacity` reports: connection tags (Tag() in
  // runtime_core.h) and the core's wake-up tags. Returns how many, 0 when
  // the time ran out, or -errno when the queue's kernel object failed.
  virtual int Wait(size_t queue, int timeout_ms, platform::Report* reports, int capacity) = 0;

  // Run() is one run of the connection the calling worker now runs.
  virtual Connection::Outcome Run(Record& record, Slot& slot, uint32_t generation) = 0;
  // Park() readies the kernel side of a connection whose run came out with
  // `outcome` (not a close): a send for its collected bytes, a watch for
  // output. False when it cannot: the core ends the connection.
  [[nodiscard]] virtual bool Park(Record& record, Slot& slot, uint32_t index, uint32_t generation,
                                  Connection::Outcome outcome) = 0;

  // What End() left to the core.
  struct Ended {
    bool closed = false;     // the socket is closed already (or will be, on the ring)
    bool slot_held = false;  // a request still holds the slot: its completion frees it
  };
  // End() ends the kernel side of the connection in `slot`, before the core
  // frees its record: what watches it, what is in flight for it.
  virtual Ended End(Record& record, Slot& slot, uint32_t generation, bool wait_before_close) = 0;

  // Move() has the connection in slot `index`, parked and held by the
  // caller's claim (slot_word.h), reported on queue `to` instead of on its
  // own (record.queue): true when it is from now on (the caller then sets
  // record.queue); false when it is not, or not yet: a ring's move ends in
  // the connection's runner, which then sets record.queue itself. Only
  // where MovesConnections() (the monitor's placement, queue_choice.h).
  virtual bool MovesConnections() const = 0;
  [[nodiscard]] virtual bool Move(Record& record, uint32_t index, uint32_t generation, size_t to) = 0;

  // WorkerStarts() is the first call on a worker's own thread.
  virtual void WorkerStarts(Worker& worker) = 0;
  // HandOver() gives away the kernel requests that `worker` owns, because
  // it is stuck (the monitor) or is ending (the worker itself): others arm
  // them again as theirs. Nothing where requests are not bound to the
  // thread that made them.
  virtual void HandOver(Worker& worker) = 0;
  // Whether a worker other than its queue's own must wait a tick at most,
  // since the queue's wake-ups reach only that worker.
  virtual bool OthersWaitATick() const = 0;
};

}  // namespace http::runtime
