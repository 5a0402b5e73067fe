// The connection runtime: which thread runs which connection, and when.
//
// Invariants. What the code below keeps, and where:
//
//  1. A connection is run by at most one thread at a time, and a report
//     that finds it running is not lost: the runner looks again before it
//     parks (the slot word, slot_word.h).
//  2. Each report of a batch is run exactly once, by its worker or by the
//     one thread that claims it (the claim word, report_claim.h).
//  3. No thread keeps a runnable connection to itself: a connection that
//     yields waits on its queue's list, and every thread that takes a
//     batch from that queue claims the listed ones first; a connection is
//     listed once at most (the yield mark, yield_mark.h).
//  4. A connection waits behind another's file-system call only while no
//     thread can be had for it: the reports a stuck worker holds unbegun
//     go to a spare each, a busy one's to a free worker at its look-up;
//     every queue is given a free worker at each tick within the thread
//     ceiling, and at the ceiling free workers serve the queues that have
//     none (worker_state.h).
//  5. Ring requests have a recorded owner: a worker records a ring in its
//     ring-owner word before it queues on it or enters it (RingOf(), the
//     one way to a ring), and what it queued on other queues' rings goes
//     to the kernel before it waits (ring_words.h, ring_backend.cc). The
//     acceptor has no word: no file-system call holds it, and it submits
//     only when a ring's queue is full or to end a connection it could not
//     watch; the receive it queues goes to the kernel with the queue's
//     worker's next entry.
//  6. A stuck or retiring worker's rings are re-armed: each ring in its
//     word is marked, and the next thread that waits there cancels the
//     queue's receives and polls and arms them again as its own; so is a
//     queue whose request could not be queued (but not while the runtime
//     stops).
//  7. A completion of an ended connection or of a replaced request changes
//     nothing but what was left to it (the send in flight at the end
//     frees its bytes and the slot): tags carry the generation and the
//     request's seq. A receive's bytes count whatever the seq, handed over
//     in the kernel's order under the ring's completion lock, so none is
//     lost or reordered across a takeover; a receive that moves to another
//     ring is armed there only once the old one's last completion is in
//     (ring_words.h, recv_inbox.h).
//  8. A socket is never used on the ring after its close: End clears the
//     watch word and queues the cancellation (and the close, or submits
//     before a direct close) under the ring's queue lock, under which
//     every request for the socket is queued, only while the watch word
//     still says it is there.
//  9. A connection has at most one send on the ring, and its slot goes to
//     no other connection until that send has completed; its bytes are
//     freed exactly once (ring_connection.h).
// 10. Every shared state word above changes only through its table's pure
//     function, in one atomic read-modify-write (the claim word's publish:
//     a store by its only writer); how the words of one ring connection
//     meet is the table in ring_connection.h.
//
// Design. Connections are served by a few worker threads, about one per
// core, that wait on readiness pollers (epoll or kqueue, platform/poller).
// A worker takes ready connections from a wait and runs each one's
// connection loop (http/connection) as straight-line code until the loop
// has to wait for its peer: for the bytes of the next request head or of a
// body (Connection::Outcome::kParked), or for room in the socket's send
// buffer (kWaitWritable; from then on the runtime watches that socket's
// output too). It then parks the connection and goes on with the next. A
// parked connection holds no thread, no stack and no buffer: a slot in the
// table below and its small record.
//
// Placement. Where the system allows it (Linux), there is a queue of ready
// connections (a poller) per CPU, and each queue has a worker of its own,
// pinned to that CPU. A new connection joins the queue of the CPU that
// handled its packets: on loopback, the CPU its client runs on. Client and
// server then take turns on one CPU, with no wake-up sent to another (on a
// virtual machine that costs more than the whole request). Such a worker
// takes up to platform::kMaxReports reports per wait and serves them in
// turn. Clients move between CPUs, and their connections follow: every
// few ticks the monitor looks at the parked connections, and one whose
// packets now come through another placed CPU moves to that CPU's queue
// (http/runtime/queue_choice.h has the table; on a ring, the receive is
// armed on the new ring only once the old one's last completion is in,
// http/runtime/ring_words.h). Elsewhere, or when the caller asks for a number of workers, one
// queue is shared by all workers, each taking one report per wait so that
// the others take the rest.
//
// Few descriptors. The runtime's own descriptors are a wake-up, and a
// poller or ring and a look-up wake-up per queue: with a low descriptor limit on
// many CPUs, placement would leave few or none for connections. So the
// queues take at most half of the descriptors left when the runtime
// starts; when that is fewer than a queue per CPU, the queues are not
// placed and their workers, as many on each and at most one per CPU in
// all (at least 2), share them, down to one queue for all. A queue that
// still finds no descriptor leaves those made before it; when not even
// one can be made, Start() fails with EMFILE or ENFILE.
//
// This shape was chosen over state machines and coroutines because it
// keeps every reply path readable as the sequence of steps it is, while
// idle connections (the many) cost nothing. What can still block inside a
// request is a file-system call that hangs (a network mount, a slow disk);
// it blocks only the worker running that request. A monitor watches the
// workers: one that has been inside the same report for a whole tick
// (10 ms) without working (below) counts as stuck, and for every stuck
// worker the monitor starts a spare on its queue, so that each queue
// always has a free worker, up to a fixed ceiling of threads
// (kMaxThreads). The reports a stuck worker took in the same wait and has
// not begun (its unbegun reports) go to spares of their own, one each, so
// none waits behind it, nor behind the next that hangs: requests to a file system
// that hangs come in numbers, and each gets its thread within a tick, not
// a tick or two after the one before it. A spare that runs the report it
// claimed does not count as its queue's free worker, so the queue gets
// one that waits on it besides. (A free worker, too, claims a stuck
// worker's reports one at a time.) At the ceiling, the workers that are
// still free serve for those that are not: before it waits, a free worker
// makes a look-up: it claims unbegun reports, and serves (or joins) a
// queue whose workers are all stuck, an unserved queue; the monitor wakes
// one for a look-up (its queue's look-up wake-up) when it sees either
// (http/runtime/worker_state.h has the table), and new connections join
// a queue with a free worker while there is one. When stuck workers
// come free again, the extra ones end (a queue's own worker stays). The
// thread count is thus the core count plus the operations blocked right
// now, at most kMaxThreads, and never the connection count.
//
// Busy or blocked. A worker that stays in one report for a tick is not
// always stuck: it may be working (a long, fast transfer). The monitor
// tells the two apart by the thread's CPU time over the tick, or by its
// being ready to run (http/runtime/worker_state.h): only a blocked worker
// gets a spare; of a busy one, as of a blocked one, the reports of its
// batch not yet begun are unbegun reports, and a free worker claims them. A long
// reply does not hold its worker anyway: a run yields after sending about
// 1 MiB (Connection::Outcome::kYield); the connection is parked and its
// tag goes on its worker's queue, in a list of the connections that
// yielded there. The next thread that takes a batch from that queue claims
// them for the front of it and takes only what is ready besides, without
// sleeping: the same worker, as a rule, with the requests that arrived
// meanwhile; when that worker is stuck in a later report, the spare or
// the free worker that serves the queue. No thread holds a yielded
// connection for itself, so none waits behind a hang; yielded
// connections of a queue whose workers are all stuck or busy are
// unbegun reports like any (http/runtime/worker_state.h). A batch holds
// at most platform::kMaxReports: what a wait adds after the yielded ones
// is bounded by the room left, and the list has no fixed size.
//
// Takeover. Who runs which report of a batch is decided by the worker's
// claim word (http/runtime/report_claim.h): the worker in turn, or a
// spare or free worker that claims those not yet begun. The word carries
// a publish sequence, so a claimer whose copies are of an earlier batch
// never wins.
//
// A connection's slot word (http/runtime/slot_word.h) holds a generation,
// a state (free, idle, running, running with news) and whether a report
// said the peer has ended its side. The poller reports (slot, generation), so a
// report about a connection that has since ended finds another generation
// and is dropped; a report that finds its connection running marks it, and
// the running worker looks again before it parks. Sockets are watched
// edge-triggered: a report comes for each arrival of new bytes. A short
// read takes everything there was, so after a reply the loop parks without
// reading again, unless the peer has ended its side: its end of input may
// then be waiting behind the bytes read, and no report of it would follow.
//
// Rings. Where the kernel has io_uring with what the runtime uses (asked
// once at start-up, a multishot receive into provided buffers included;
// the build can turn it off), each queue is a ring (platform/io_ring.h)
// instead of a poller; without it, the poller serves as before. A
// connection has one multishot receive on its queue's ring, armed once,
// into the ring's provided buffers: its completions are the reports above,
// and they carry the bytes. The thread that reaps a completion copies its
// bytes into the connection's inbox (http/recv_inbox.h) while it
// holds the ring's completion lock, and the buffer goes back to the kernel
// at once: bytes are handed over in the kernel's order even when two
// threads reap one ring, and no buffer is held by a connection. The
// connection reads from its inbox into its reader's buffer and never reads
// the socket itself. A completion that finds its connection running marks
// it like any report, after its bytes are in the inbox, so the running
// worker takes them before it parks. The end of input (a result of 0) and
// a failure are marks in the inbox behind the bytes before them. A receive
// that ends while the connection does not (no buffer was left: -ENOBUFS;
// or its thread ended) is armed again. A peer that sends while its
// connection does not read (it waits for the socket to take its replies)
// is stopped at a bound: the receive is cancelled once the inbox holds
// kMostHeld bytes, and armed again once the connection has read them down
// (http/runtime/ring_words.h); the rest waits in the kernel, whose window
// then stops the peer.
//
// A run's reply bytes collect in the connection's sink (http/ring_sink.h)
// and leave as one send on the ring, queued when the connection parks; a
// worker hands everything its turn queued to the kernel in the same entry
// that waits for the next completions. Its client on the same CPU is then
// woken once per turn, not once per reply. A send never waits in the
// kernel: what it did not take is written directly by the connection's
// next run, which a poll for output brings about, before anything else.
// So the sends complete in the entry that hands them over, and that entry
// waits for one completion past theirs (one entry per turn, not two); a
// short send posts a second completion, which ends the wait, and the wait
// is bounded for when another thread took some of them first
// (PlanRingWait(), ring_words.h).
// What a slot knows of its receive, its poll for output and its send is in
// two words with their table (http/runtime/ring_words.h); the socket
// closes on the ring after its requests are cancelled, its sending side
// shut down first (a cancelled request of a thread that cannot run holds
// the socket open). A connection that ends with its send in flight leaves
// the send's bytes, and its slot, to the send's completion.
//
// Taking over a stuck worker's requests. The kernel completes a ring
// request through the thread that submitted it, so a worker stuck in a
// file-system call holds back the completions of every receive and poll
// it armed, on its own queue's ring and on any other it entered (serving
// an unserved queue, or handing over what it queued for a connection of
// a report it claimed). So ownership is recorded, not inferred: every worker keeps
// the set of rings it has handed requests to (the ring-owner word,
// http/runtime/ring_words.h), and it takes every ring it queues on or
// enters through one function that records it first. When the monitor
// finds a worker stuck, each ring of its set is marked, and the next
// thread that waits on that ring (the spare started for it, or a free
// worker that serves the queue) cancels every request of the queue's
// connections and arms the receive (unless stopped at its bound) and any
// poll for output again as its own, under a new seq: the stuck worker's
// requests complete as cancelled whenever it runs again, and their seq
// marks them stale. The same happens when a spare ends, since its
// requests end with it. Rings are set up so that any thread may
// enter them (no single issuer, no deferred work). The queue's wake-ups
// are polls of its own worker: the other workers of a ring therefore wait
// a tick at most, and a thread that queued requests on another queue's
// ring (a connection of a report it claimed) hands them to the kernel
// before it waits.
//
// No byte is lost or reordered across a takeover. The old receive may
// still complete with bytes after the cancellation was queued (it took
// them before the kernel saw the cancellation); its bytes are handed over
// whatever its seq, in completion order, and only its end of the request
// is stale. They cannot come after bytes of the new receive: the kernel
// runs a receive's work, and posts its completion, under the ring's
// submission lock, which the taker's submission holds too while it marks
// the old receive cancelled and then issues the new one; once marked, the
// old one takes no more bytes. So everything the old one took is in the
// completion queue before anything the new one takes.
//
// The monitor also closes connections that end with a 500 ms wait after
// shutting down their sending side: they wait in a queue, not in a thread.
// And once no worker has been busy for a second, it gives the memory freed
// meanwhile back to the system (http/runtime/idle_release.h), once per
// spell of work: after a burst of connections the process shrinks again.
// The monitor, its states (ticking, asleep) and what wakes it live in
// http/runtime/monitor.h; its per-tick pass over the workers is the core's.
//
// Files. The scheduling core (workers, batches, takeover, the monitor's
// hooks, slots, placement) is http/runtime/runtime_core.h, defined in
// runtime.cc with this class. How a queue meets the kernel is its
// backend's, behind one small interface (http/runtime/queue_backend.h), a
// file each: ring_backend.cc and poller_backend.cc. The core chooses one
// at Start() and never asks which it has.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "http/handler.h"

namespace http {

namespace runtime {
struct Core;  // http/runtime/runtime_core.h
}  // namespace runtime

// pthread_create's contract: 0, or an errno value when no thread started.
using ThreadStart = int (*)(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                            void* argument);

struct RuntimeOptions {
  // 0: placement (above) where the system has it, else one shared queue
  // with a worker per core (at least 2). N: one shared queue with N
  // workers (at most half the ceiling) kept free, on any CPU.
  unsigned workers = 0;
  // How threads are started; nullptr: pthread_create. Tests make it fail.
  ThreadStart start_thread = nullptr;
  // Seams for tests; the server keeps the defaults.
  // The thread ceiling; 0: kMaxThreads (and never above it).
  int max_threads = 0;
  // N > 0: N queues, not placed, each with `workers` workers (0: one) that
  // take up to a batch of reports per wait, as placed queues do.
  unsigned queues = 0;
  // Picks the queue of each new connection from the queue count, instead
  // of the client's CPU and the queues' loads.
  std::function<size_t(size_t queues)> choose_queue;
  // On a ring: refuses a request the runtime is about to queue for a
  // connection when it returns true, as a ring that takes no more does
  // (the request is not queued). nullptr: none is refused.
  enum class RingRequest { kReceive, kPollOutput, kSend };
  std::function<bool(RingRequest request)> refuse_ring_request;
  // On a ring: how long a wait past a turn's sends lasts at most before it
  // waits for any completion (ring_words.h); 0: kSendsWaitMs.
  int ring_sends_wait_ms = 0;
  // How sockets are driven: a ring per queue where the system has one with
  // what it needs (else the poller), or a readiness poller (epoll,
  // kqueue). The build chooses the default.
  enum class Backend { kPoller, kRing };
#if ORVANE_RING_DEFAULT
  Backend backend = Backend::kRing;
#else
  Backend backend = Backend::kPoller;
#endif
};

class ConnectionRuntime {
 public:
  // The most worker threads at once, spares included. Spares stand in for
  // workers stuck in a file-system call, so this is how many such calls may
  // be under way together: more than a local disk can work on in parallel
  // (beyond that, more threads only queue in the kernel), yet a small
  // fraction of the thread limits a process meets (RLIMIT_NPROC and cgroup
  // pid limits are in the thousands), with at most 64 x 256 KiB of stack
  // reserved and only the touched pages of it resident.
  static constexpr int kMaxThreads = 64;
  // The most queues: every queue has a worker of its own, and half the
  // ceiling is left for spares.
  static constexpr int kMaxQueues = kMaxThreads / 2;

  // `active` counts the open connections: raised when one is adopted,
  // lowered once its socket is closed.
  ConnectionRuntime(Handler& handler, std::atomic<int>& active, RuntimeOptions options = {});
  // Stops the monitor and the workers. A worker still inside a connection
  // after a few seconds (a file-system call that hangs) is not waited for:
  // it is left running, and the runtime's state is left allocated for it
  // (see Stop() in runtime.cc). The handler and `active` must then outlive
  // it: only tests destroy a runtime, the server process never does.
  ~ConnectionRuntime();
  ConnectionRuntime(const ConnectionRuntime&) = delete;
  ConnectionRuntime& operator=(const ConnectionRuntime&) = delete;

  // Start() creates the poller and starts the workers and the monitor.
  // Returns 0 or an errno value (not even one queue could be made, or no
  // worker or no monitor could be started).
  [[nodiscard]] int Start();

  // Adopt() serves the accepted, configured socket `fd` from now on; the
  // runtime closes it when the connection ends.
  void Adopt(int fd, std::string peer);

  struct ThreadCounts {
    int workers = 0;  // worker threads started and not ended
    int stuck = 0;    // of those, stuck in one connection as of the last tick
    int queues = 0;   // queues of ready connections: one, or one per placed CPU
  };
  ThreadCounts Threads() const;

 private:
  runtime::Core* core_;
};

}  // namespace http
