// What the ring backend (ring_backend.cc) keeps of one connection in its
// slot, and how the state machines of a ring connection constrain each
// other.
//
// A connection on a ring runs five state machines, each with its own table:
//
//   S  the slot word        http/runtime/slot_word.h   who runs the connection
//   W  the watch word       http/runtime/ring_words.h  its receive and output poll
//   D  the send word        http/runtime/ring_words.h  its one send, and who frees it
//   I  the inbox            http/recv_inbox.h          the bytes received, not yet read
//   K  the ring sink        http/ring_sink.h           the bytes written, not yet sent
//
// (and the yield mark Y, http/runtime/yield_mark.h, while it waits on its
// queue's list). S, W, D and Y are atomic words changed by compare-exchange,
// I is under its own spin lock, K is the runner's alone. What no single
// table says is how they meet; that is this table. "Ring locked": under the
// ring's queue lock (platform::IoRing::Batch), which every change of W that
// queues a request holds, as End does; the reaper hands bytes to I under
// the ring's completion lock, in the kernel's order. g is the connection's
// generation, the same in S, W, D and I, and in every request's tag.
//
//   row  situation (who)            events, in this order            constraint
//   ---  -------------------------  -------------------------------  ----------------------------------
//   1    adopt (adopter, ring       S Adopt; I Open(g); W Adopt,     I is open, and S idle, before the
//        locked)                    receive queued under in_seq      receive can complete: its first
//                                                                    bytes are kept and run it
//   2    bytes arrive (reaper)      I Deliver(g); then S Report      the bytes are in I before S hears
//                                                                    of them: a runner that S marks
//                                                                    (Notified) finds them when its
//                                                                    park is refused and it runs again
//   3    I holds kMostHeld          W Pause (cancel that receive);   Pause only of the current in_seq
//        (reaper, ring locked)      S Report                         and only while armed; the report
//                                                                    brings a runner whatever S is
//                                                                    (Idle: it runs; Running: its park
//                                                                    is refused)
//   4    a park with I read down    W Resume (in_seq + 1, receive    only the runner resumes (S running)
//        to kResumeHeld (runner,    queued)                          and only from paused: a Rearm or
//        ring locked)                                                an end of input never leaves two
//                                                                    receives armed
//   5    a park with bytes          K TakeForSend; D Queue(len);     one send at a time: D queues only
//        collected (runner, ring    send queued (not queued: D       from idle, and K takes no bytes
//        locked)                    NotQueued, K Sent(-EAGAIN), the  while sending; the block is in the
//                                   connection ends)                 slot before D says in flight
//   6    the send completes         all went: D done, the reaper     the block is freed once: by the
//        (reaper)                   frees the block; some did not:   reaper (all went), by K (the
//                                   D done, S Report; the runner's   runner took it back), by the ender
//                                   D Take, K Sent(r)                (done at End), or by the completion
//                                                                    after End (row 7)
//   7    End with the send in       W End; I Close(g); cancel all;   the end of stream waits for the
//        flight (runner, ring       D End: in flight -> ended (no    send (a shutdown would fail it);
//        locked)                    shutdown now); S End; later:     the slot is held: freed only by
//                                   D Complete -> the reaper frees   the send's completion, so no next
//                                   the block, then the slot         connection's send overwrites it
//   8    End otherwise (runner,     W End; I Close(g); cancel all;   W is cleared before the close is
//        ring locked)               D End (done: the ender frees     queued, under the ring lock: no
//                                   the block); shutdown; close (on  taker queues on the socket after it
//                                   the ring, or after the wait);    closed; the slot is free at once
//                                   S End (g + 1); the slot freed
//   9    takeover (taker, ring      cancel all on the socket; W      only while W and the GenFd word
//        locked)                    Rearm: in_seq + 1 (a receive     are of g: a Rearm after End, or of
//                                   armed again only if armed),      another generation, changes
//                                   out_seq + 1 (a poll again if     nothing; D and S are untouched
//                                   out)                             (a send never waits in the kernel)
//   10   a completion of an old     W event with the old seq;        changes nothing in W (stale seq);
//        request (reaper)           I Deliver of its bytes           its bytes still go to I, in
//                                                                    completion order, before any of
//                                                                    the new receive's
//   11   a completion after End     S, W, D, I events under g on a   S drops it, W and D leave their
//        (reaper)                   slot now of g + 1, or free       words, I drops the bytes: nothing
//                                                                    reaches the next connection
//   12   end of input or failure    I End(g) or Fail(g) after the    no receive is armed again: W is
//        (reaper)                   bytes; W InputFinished (done);   done, which InputEnded, Resume and
//                                   S ReportEnd                      Rearm leave alone
//   13   yield (runner)             S Park (or Resume and again)     S is idle before the entry is
//                                   until idle; Y Yield(tag)         listed; Y lists it once; a taker's
//                                                                    Y Taken, then S Report, runs it; an
//                                                                    entry of an ended connection is
//                                                                    dropped by S (generation)
//   14   wait for output (runner,   W ArmOutput (out, out_seq + 1,   one poll at a time; a report of
//        ring locked); it reports   poll queued); W OutputReported   an old out_seq changes nothing
//        (reaper)                   (!out), S Report
//   15   move to queue B (monitor   S Claim; W MoveOut (cancel the   the receive on B is queued only
//        holding S, ring A locked;  receive); I Deliver of what the  after the old one's last completion
//        reaper of A; runner, ring  old one took; W MovedOut, S      was reaped: every byte of the old
//        B locked)                  Report; the runner's W MoveIn(B) one is in I before any of the new
//                                   (receive queued on B, queue B)   one's; a Rearm of A first arms it
//                                                                    on A again, one after MoveIn
//                                                                    changes nothing (queue B)
//
// tests/http/runtime/ring_connection_test.cc walks these rows.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "http/recv_inbox.h"
#include "http/ring_sink.h"
#include "http/runtime/ring_words.h"

namespace http::runtime {

// A connection's socket as completions and takers see it: its generation
// and its descriptor, packed in one word so that one load gives both (a
// descriptor read with another generation's is another connection's).
struct GenFd {
  uint32_t gen = 0;
  int fd = -1;

  static uint64_t Pack(uint32_t gen, int fd) {
    return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(fd);
  }
  static GenFd Unpack(uint64_t word) {
    return {static_cast<uint32_t>(word >> 32), static_cast<int>(static_cast<uint32_t>(word))};
  }
};

struct RingConnection {
  RingConnection() = default;
  // A send still on the ring when the runtime goes (its completion will
  // not be reaped now).
  ~RingConnection() { SendBlock::Free(send_block.load(std::memory_order_acquire)); }
  RingConnection(const RingConnection&) = delete;
  RingConnection& operator=(const RingConnection&) = delete;

  // W and D (ring_words.h).
  std::atomic<uint64_t> watch{0};
  std::atomic<uint64_t> send{0};
  // The connection's socket (GenFd), which completions and a taker read
  // without touching the record; stored once, at the adopt.
  std::atomic<uint64_t> gen_fd{0};
  // The bytes of the send in flight: freed by the completion when all
  // went, else handed back to the connection's sink.
  std::atomic<SendBlock*> send_block{nullptr};
  // I: what the connection's receive has brought and it has not read.
  RecvInbox inbox;
};

// Whether a receive's result ends the connection's input for good: the end
// of input (0) or a failure. -ENOBUFS (no buffer was left) and -ECANCELED
// (a pause, a takeover, an end) end only that receive.
inline bool ReceiveFinishesInput(int32_t result) {
  return result == 0 || (result < 0 && result != -ENOBUFS && result != -ECANCELED);
}

// Whether End's step of the send word (row 7) leaves the slot to the send's
// completion.
inline bool SendHoldsSlot(const SendStep& end) { return end.changed && SendStateOf(end.word) == SendState::kEnded; }

}  // namespace http::runtime
