// The table of how a ring connection's state machines meet
// (http/runtime/ring_connection.h), walked row by row: each test drives the
// slot word, the watch and send words, the inbox, the ring sink and the
// yield mark through a row's events, in its order, with the functions the
// ring backend uses, and checks what the row says must hold.
#include "http/runtime/ring_connection.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "http/runtime/slot_word.h"
#include "http/runtime/yield_mark.h"

namespace http::runtime {
namespace {

constexpr uint32_t kGen = 11;
constexpr uint8_t kQueue = 2;
constexpr int kFd = 40;

// One connection's machines, as a slot of the ring backend holds them, with
// the row events the backend makes.
struct Machines {
  std::atomic<uint64_t> slot{SlotWord(kGen, SlotState::kFree)};
  RingConnection ring;
  RingSink sink{-1};  // never written directly here
  std::atomic<uint64_t> yield_mark{kNotListed};

  WatchWord W() const { return WatchWord::Unpack(ring.watch.load()); }
  SendState D() const { return SendStateOf(ring.send.load()); }
  SlotState S() const { return SlotStateOf(slot.load()); }
  uint32_t Gen() const { return SlotGeneration(slot.load()); }

  // Row 1, as the backend's Watch() makes it after the core's Adopt.
  WatchStep Adopt() {
    EXPECT_EQ(ApplySlotEvent(slot, {SlotEventKind::kAdopt, Gen()}).action, SlotAction::kNone);
    ring.inbox.Open(Gen());
    ring.gen_fd.store(GenFd::Pack(Gen(), kFd));
    return StepWatch(ring.watch, WatchEvent::kAdopt, Gen(), kQueue);
  }
  SlotAction Report(uint32_t gen) { return ApplySlotEvent(slot, {SlotEventKind::kReport, gen}).action; }
  bool Deliver(uint32_t gen, const std::string& bytes) { return ring.inbox.Deliver(gen, bytes.data(), bytes.size()); }
  std::string Read() {
    std::string got;
    char buffer[512];
    for (;;) {
      const RecvInbox::Taken taken = ring.inbox.Take(buffer, sizeof buffer);
      if (taken.bytes == 0) return got;
      got.append(buffer, taken.bytes);
    }
  }
  // Row 5: the runner's park with bytes collected.
  uint32_t QueueSend(const std::string& bytes) {
    struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
    EXPECT_EQ(sink.WriteSome(&iov, 1), static_cast<long>(bytes.size()));
    SendBlock* block = sink.TakeForSend();
    const uint32_t size = block->size;
    ring.send_block.store(block);
    EXPECT_TRUE(StepSend(ring.send, SendEvent::kQueue, Gen(), size).changed);
    return size;
  }
  // Row 6: the reaper's completion of the send, as the backend's Wait()
  // makes it; returns its action.
  SendAction CompleteSend(uint32_t gen, int32_t result) {
    const uint64_t word = ring.send.load();
    SendBlock* held = nullptr;
    if (SendGen(word) == gen && SendStateOf(word) == SendState::kInFlight && result == SendValue(word)) {
      held = ring.send_block.exchange(nullptr);
    }
    const SendStep step = StepSend(ring.send, SendEvent::kComplete, gen, result);
    switch (step.action) {
      case SendAction::kFreeBytes:
        SendBlock::Free(held);
        break;
      case SendAction::kFreeSlot:
        SendBlock::Free(held != nullptr ? held : ring.send_block.exchange(nullptr));
        break;
      case SendAction::kReport:
      case SendAction::kNone:
        if (held != nullptr) ring.send_block.store(held);
        break;
    }
    return step.action;
  }
  // Rows 7 and 8: the ring backend's End, then the core's. Returns whether
  // the slot is held for the send's completion.
  bool End() {
    const uint32_t gen = Gen();
    EXPECT_TRUE(StepWatch(ring.watch, WatchEvent::kEnd, gen, 0).changed);
    ring.inbox.Close(gen);
    const SendStep send = StepSend(ring.send, SendEvent::kEnd, gen, 0);
    if (send.action == SendAction::kFreeBytes) SendBlock::Free(ring.send_block.exchange(nullptr));
    EXPECT_EQ(ApplySlotEvent(slot, {SlotEventKind::kEnd, gen}).action, SlotAction::kNone);
    return SendHoldsSlot(send);
  }
};

TEST(RingConnectionTableTest, Row1AdoptOpensTheInboxAndIdlesTheSlotBeforeTheReceive) {
  Machines m;
  EXPECT_FALSE(m.Deliver(kGen, "early")) << "closed: nothing kept before the adopt";
  const WatchStep armed = m.Adopt();
  EXPECT_TRUE(armed.arm_input);
  EXPECT_EQ(armed.word, (WatchWord{kGen, true, false, 0, 0, kQueue, RecvState::kArmed}));
  // The receive's first completion: its bytes are kept and run the
  // connection.
  EXPECT_TRUE(m.Deliver(kGen, "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(m.Report(kGen), SlotAction::kRun);
  EXPECT_EQ(m.Read(), "GET / HTTP/1.1\r\n");
}

TEST(RingConnectionTableTest, Row2BytesThatArriveWhileRunningAreFoundWhenTheParkIsRefused) {
  Machines m;
  m.Adopt();
  ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
  EXPECT_EQ(m.Read(), "");
  // The reaper: bytes first, then the report, which only marks the slot.
  EXPECT_TRUE(m.Deliver(kGen, "next"));
  EXPECT_EQ(m.Report(kGen), SlotAction::kNone);
  EXPECT_EQ(m.S(), SlotState::kNotified);
  // The runner's park is refused, and the run that follows finds them.
  EXPECT_EQ(ParkOrResume(m.slot, kGen).action, SlotAction::kRun);
  EXPECT_EQ(m.Read(), "next");
  EXPECT_EQ(ParkOrResume(m.slot, kGen).action, SlotAction::kNone);
  EXPECT_EQ(m.S(), SlotState::kIdle);
}

TEST(RingConnectionTableTest, Row3APauseIsOfTheArmedReceiveOnlyAndItsReportBringsARunner) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "runner in the connection" : "connection parked");
    Machines m;
    m.Adopt();
    if (running) {
      ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
    }
    ASSERT_TRUE(m.Deliver(kGen, std::string(kMostHeld, 'x')));
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kPause, kGen, 5).changed) << "a stale seq pauses nothing";
    const WatchStep pause = StepWatch(m.ring.watch, WatchEvent::kPause, kGen, 0);
    EXPECT_TRUE(pause.cancel_input && pause.report);
    EXPECT_EQ(m.W().recv, RecvState::kPaused);
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kPause, kGen, 0).changed) << "paused once";
    // The report that follows: a parked connection runs, a running one's
    // park is refused.
    if (running) {
      EXPECT_EQ(m.Report(kGen), SlotAction::kNone);
      EXPECT_EQ(ParkOrResume(m.slot, kGen).action, SlotAction::kRun);
    } else {
      EXPECT_EQ(m.Report(kGen), SlotAction::kRun);
    }
  }
}

TEST(RingConnectionTableTest, Row4OnlyAResumeFromPausedArmsTheReceiveAgain) {
  struct Case {
    const char* name;
    bool rearm_while_paused;  // a takeover between the pause and the resume
  };
  for (const Case& c : {Case{"pause, resume", false}, Case{"pause, takeover, resume", true}}) {
    SCOPED_TRACE(c.name);
    Machines m;
    m.Adopt();
    ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
    ASSERT_TRUE(m.Deliver(kGen, std::string(kMostHeld, 'x')));
    ASSERT_TRUE(StepWatch(m.ring.watch, WatchEvent::kPause, kGen, 0).changed);
    int receives = 0;  // armed from here on
    if (c.rearm_while_paused) receives += StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue).arm_input ? 1 : 0;
    // The cancelled receive ends (-ECANCELED): not a receive that ended
    // by itself, whatever its seq.
    receives += StepWatch(m.ring.watch, WatchEvent::kInputEnded, kGen, 0).arm_input ? 1 : 0;
    // The runner has read the bytes down and parks.
    ASSERT_EQ(m.Read().size(), kMostHeld);
    ASSERT_LE(m.ring.inbox.Held(), kResumeHeld);
    const WatchStep resume = StepWatch(m.ring.watch, WatchEvent::kResume, kGen, 0);
    receives += resume.arm_input ? 1 : 0;
    EXPECT_EQ(receives, 1);
    EXPECT_EQ(resume.word.recv, RecvState::kArmed);
    EXPECT_EQ(resume.word.in_seq, c.rearm_while_paused ? 2 : 1);
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kResume, kGen, 0).changed) << "armed: no second receive";
  }
}

TEST(RingConnectionTableTest, Row5OneSendAtATime) {
  Machines m;
  m.Adopt();
  const uint32_t len = m.QueueSend("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(m.D(), SendState::kInFlight);
  EXPECT_TRUE(m.sink.Sending());
  struct iovec more = {const_cast<char*>("x"), 1};
  EXPECT_EQ(m.sink.WriteSome(&more, 1), ByteSink::kNotReady) << "nothing collected while sending";
  EXPECT_FALSE(StepSend(m.ring.send, SendEvent::kQueue, kGen, 1).changed) << "a second send queued";
  // Not queued after all: the runner keeps its bytes, and the send word is
  // idle again.
  EXPECT_TRUE(StepSend(m.ring.send, SendEvent::kNotQueued, kGen, 0).changed);
  m.sink.Sent(m.ring.send_block.exchange(nullptr), -EAGAIN);
  EXPECT_TRUE(m.sink.HasUnsent());
  EXPECT_EQ(m.D(), SendState::kIdle);
  EXPECT_GT(len, 0u);
}

TEST(RingConnectionTableTest, Row6TheSendsBlockIsFreedOnceByWhoeverTheCompletionSays) {
  struct Case {
    const char* name;
    int32_t result;  // of the send, whose length is 19
    SendAction action;
    bool unsent;  // the runner's sink holds bytes again
  };
  const Case cases[] = {
      {"all went: the reaper frees it", 19, SendAction::kFreeBytes, false},
      {"some went: the runner takes it back", 7, SendAction::kReport, true},
      {"none went: the runner takes it back", -EAGAIN, SendAction::kReport, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machines m;
    m.Adopt();
    ASSERT_EQ(m.QueueSend("HTTP/1.1 200 OK\r\n\r\n"), 19u);
    EXPECT_EQ(m.CompleteSend(kGen, c.result), c.action);
    EXPECT_EQ(m.ring.send_block.load() != nullptr, c.unsent) << "the block is the slot's only while unreturned";
    // The runner's next run takes the result, and the block if it is left.
    const SendStep taken = StepSend(m.ring.send, SendEvent::kTake, kGen, 0);
    ASSERT_TRUE(taken.changed);
    m.sink.Sent(m.ring.send_block.exchange(nullptr), taken.value);
    EXPECT_EQ(m.sink.HasUnsent(), c.unsent);
    EXPECT_FALSE(m.sink.Sending());
    EXPECT_EQ(m.D(), SendState::kIdle);
    EXPECT_EQ(m.CompleteSend(kGen, c.result), SendAction::kNone) << "a completion again changes nothing";
  }
}

TEST(RingConnectionTableTest, Row7EndWithASendInFlightHoldsTheSlotUntilTheSendsCompletion) {
  for (const int32_t result : {19, 7, -EPIPE}) {
    SCOPED_TRACE(result);
    Machines m;
    m.Adopt();
    m.QueueSend("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(m.End()) << "the slot is held";
    EXPECT_EQ(m.D(), SendState::kEnded);
    EXPECT_NE(m.ring.send_block.load(), nullptr) << "the bytes stay with the send";
    EXPECT_EQ(m.S(), SlotState::kFree);
    EXPECT_EQ(m.Gen(), kGen + 1);
    // Whatever the send did, its completion frees the bytes and the slot.
    EXPECT_EQ(m.CompleteSend(kGen, result), SendAction::kFreeSlot);
    EXPECT_EQ(m.ring.send_block.load(), nullptr);
    EXPECT_EQ(m.D(), SendState::kIdle);
    EXPECT_EQ(m.CompleteSend(kGen, result), SendAction::kNone) << "freed once";
  }
}

TEST(RingConnectionTableTest, Row8EndOtherwiseFreesTheSlotAtOnceAndLeavesNothingToArm) {
  struct Case {
    const char* name;
    int32_t sent;  // < 0: no send was queued
  };
  for (const Case& c : {Case{"no send", -1}, Case{"a send left bytes", 4}, Case{"a send all went", 19}}) {
    SCOPED_TRACE(c.name);
    Machines m;
    m.Adopt();
    if (c.sent >= 0) {
      m.QueueSend("HTTP/1.1 200 OK\r\n\r\n");
      m.CompleteSend(kGen, c.sent);
    }
    EXPECT_FALSE(m.End()) << "the slot is free at once";
    EXPECT_EQ(m.ring.send_block.load(), nullptr) << "the ender freed what the send left";
    EXPECT_EQ(m.ring.watch.load(), 0u);
    // A taker that looks after the end queues nothing on the socket.
    const WatchStep rearm = StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue);
    EXPECT_FALSE(rearm.changed || rearm.arm_input || rearm.arm_output);
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0).changed);
    EXPECT_FALSE(m.Deliver(kGen, "late")) << "the inbox is closed";
  }
}

TEST(RingConnectionTableTest, Row9ATakeoverArmsAgainWhatWasArmedAndLeavesSendAndSlotAlone) {
  struct Case {
    const char* name;
    bool paused;
    bool out;
    bool arm_input;
  };
  const Case cases[] = {
      {"receive", false, false, true},
      {"receive and output poll", false, true, true},
      {"paused receive and output poll", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machines m;
    m.Adopt();
    ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
    if (c.paused) {
      ASSERT_TRUE(StepWatch(m.ring.watch, WatchEvent::kPause, kGen, 0).changed);
    }
    if (c.out) {
      ASSERT_TRUE(StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0).arm_output);
    }
    m.QueueSend("reply");
    const WatchWord before = m.W();
    const uint64_t slot = m.slot.load();
    const uint64_t send = m.ring.send.load();
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kRearm, kGen + 1, kQueue).changed) << "another generation";
    const WatchStep rearm = StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue);
    EXPECT_EQ(rearm.arm_input, c.arm_input);
    EXPECT_EQ(rearm.arm_output, c.out);
    EXPECT_EQ(rearm.word.in_seq, static_cast<uint8_t>(before.in_seq + 1));
    EXPECT_EQ(rearm.word.out_seq, static_cast<uint8_t>(before.out_seq + (c.out ? 1 : 0)));
    EXPECT_EQ(m.slot.load(), slot);
    EXPECT_EQ(m.ring.send.load(), send);
    m.End();
    m.CompleteSend(kGen, 5);
  }
}

TEST(RingConnectionTableTest, Row10AnOldRequestsCompletionChangesNothingButItsBytesCount) {
  Machines m;
  m.Adopt();
  ASSERT_TRUE(StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0).changed);
  const WatchWord old = m.W();
  ASSERT_TRUE(StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue).changed);
  const uint64_t taken_over = m.ring.watch.load();
  // The old receive took bytes before it saw its cancellation, then ended;
  // the old poll reported.
  EXPECT_TRUE(m.Deliver(kGen, "old "));
  for (const WatchEvent event : {WatchEvent::kInputEnded, WatchEvent::kPause, WatchEvent::kInputFinished}) {
    EXPECT_FALSE(StepWatch(m.ring.watch, event, kGen, old.in_seq).changed);
  }
  EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kOutputReported, kGen, old.out_seq).changed);
  EXPECT_EQ(m.ring.watch.load(), taken_over);
  // The new receive's bytes come after the old one's.
  EXPECT_TRUE(m.Deliver(kGen, "new"));
  EXPECT_EQ(m.Read(), "old new");
}

TEST(RingConnectionTableTest, Row11ACompletionAfterEndReachesNothingOfTheNextConnection) {
  Machines m;
  m.Adopt();
  ASSERT_TRUE(StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0).changed);
  ASSERT_FALSE(m.End());
  for (const bool adopted_again : {false, true}) {
    SCOPED_TRACE(adopted_again ? "slot of the next connection" : "free slot");
    if (adopted_again) {
      m.Adopt();
      m.QueueSend("next");
    }
    const uint64_t slot = m.slot.load();
    const uint64_t watch = m.ring.watch.load();
    const uint64_t send = m.ring.send.load();
    EXPECT_EQ(m.Report(kGen), SlotAction::kDrop);
    EXPECT_EQ(ApplySlotEvent(m.slot, {SlotEventKind::kReportEnd, kGen}).action, SlotAction::kDrop);
    for (const WatchEvent event : {WatchEvent::kInputEnded, WatchEvent::kPause, WatchEvent::kInputFinished,
                                   WatchEvent::kOutputReported, WatchEvent::kResume, WatchEvent::kRearm,
                                   WatchEvent::kMoveOut, WatchEvent::kMovedOut, WatchEvent::kMoveIn}) {
      EXPECT_FALSE(StepWatch(m.ring.watch, event, kGen, 0).changed);
      EXPECT_FALSE(StepWatch(m.ring.watch, event, kGen, 1).changed);
    }
    EXPECT_EQ(m.CompleteSend(kGen, 4), SendAction::kNone);
    EXPECT_FALSE(m.Deliver(kGen, "stale"));
    m.ring.inbox.End(kGen);
    EXPECT_EQ(m.slot.load(), slot);
    EXPECT_EQ(m.ring.watch.load(), watch);
    EXPECT_EQ(m.ring.send.load(), send);
    EXPECT_EQ(m.Read(), "");
  }
  EXPECT_EQ(m.CompleteSend(kGen + 1, 2), SendAction::kReport) << "the next connection's own send";
}

TEST(RingConnectionTableTest, Row12AfterTheEndOfInputNoReceiveIsArmedAgain) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failure" : "end of input");
    Machines m;
    m.Adopt();
    EXPECT_TRUE(m.Deliver(kGen, "last bytes"));
    const int32_t result = failed ? -ECONNRESET : 0;
    ASSERT_TRUE(ReceiveFinishesInput(result));
    failed ? m.ring.inbox.Fail(kGen) : m.ring.inbox.End(kGen);
    EXPECT_TRUE(StepWatch(m.ring.watch, WatchEvent::kInputFinished, kGen, 0).changed);
    EXPECT_EQ(ApplySlotEvent(m.slot, {SlotEventKind::kReportEnd, kGen}).action, SlotAction::kRun);
    EXPECT_TRUE(SlotPeerClosed(m.slot.load()));
    // Nothing arms a receive again.
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kInputEnded, kGen, 0).arm_input);
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kResume, kGen, 0).arm_input);
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue).arm_input);
    EXPECT_EQ(m.W().recv, RecvState::kDone);
    if (failed) {
      EXPECT_FALSE(m.Deliver(kGen, "x")) << "nothing after a failure";
    }
    // The bytes first, then the mark.
    EXPECT_EQ(m.Read(), "last bytes");
    char buffer[64];
    EXPECT_EQ(m.ring.inbox.Take(buffer, sizeof buffer).mark,
              failed ? RecvInbox::Mark::kFailed : RecvInbox::Mark::kEnded);
  }
  // A receive that ran out of buffers, or was cancelled, ends only itself.
  EXPECT_FALSE(ReceiveFinishesInput(-ENOBUFS));
  EXPECT_FALSE(ReceiveFinishesInput(-ECANCELED));
  EXPECT_FALSE(ReceiveFinishesInput(100));
}

TEST(RingConnectionTableTest, Row13AYieldedConnectionIsListedOnceParkedAndAnOldEntryIsDropped) {
  Machines m;
  m.Adopt();
  const uint64_t tag = (static_cast<uint64_t>(kGen) << 32) | 5;
  ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
  // A report while it runs: the park is refused until the news is taken.
  EXPECT_EQ(m.Report(kGen), SlotAction::kNone);
  while (ParkOrResume(m.slot, kGen).action == SlotAction::kRun) {
  }
  EXPECT_EQ(m.S(), SlotState::kIdle) << "parked before it is listed";
  EXPECT_TRUE(StepYieldMark(m.yield_mark, YieldMarkEvent::kYield, tag).list);
  // A report runs it before its entry is taken; it yields again.
  ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
  ASSERT_EQ(ParkOrResume(m.slot, kGen).action, SlotAction::kNone);
  EXPECT_FALSE(StepYieldMark(m.yield_mark, YieldMarkEvent::kYield, tag).list) << "listed once";
  // The taker: the entry, then the run.
  StepYieldMark(m.yield_mark, YieldMarkEvent::kTaken, tag);
  EXPECT_EQ(m.yield_mark.load(), kNotListed);
  EXPECT_EQ(m.Report(kGen), SlotAction::kRun);
  ASSERT_EQ(ParkOrResume(m.slot, kGen).action, SlotAction::kNone);
  // It yields, ends while listed, and the next connection yields too.
  EXPECT_TRUE(StepYieldMark(m.yield_mark, YieldMarkEvent::kYield, tag).list);
  ASSERT_FALSE(m.End());
  m.Adopt();
  const uint64_t next = (static_cast<uint64_t>(kGen + 1) << 32) | 5;
  EXPECT_TRUE(StepYieldMark(m.yield_mark, YieldMarkEvent::kYield, next).list);
  // The old entry is taken: the mark stays the next one's, its run drops.
  StepYieldMark(m.yield_mark, YieldMarkEvent::kTaken, tag);
  EXPECT_EQ(m.yield_mark.load(), next);
  EXPECT_EQ(m.Report(kGen), SlotAction::kDrop);
}

TEST(RingConnectionTableTest, Row14OneOutputPollAtATimeAndAnOldOnesReportChangesNothing) {
  Machines m;
  m.Adopt();
  ASSERT_EQ(m.Report(kGen), SlotAction::kRun);
  const WatchStep armed = StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0);
  EXPECT_TRUE(armed.arm_output);
  EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0).changed) << "one armed";
  EXPECT_EQ(ParkOrResume(m.slot, kGen).action, SlotAction::kNone);
  EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kOutputReported, kGen,
                                 static_cast<uint8_t>(armed.word.out_seq - 1)).changed);
  const WatchStep reported = StepWatch(m.ring.watch, WatchEvent::kOutputReported, kGen, armed.word.out_seq);
  EXPECT_TRUE(reported.report);
  EXPECT_FALSE(reported.word.out);
  EXPECT_EQ(m.Report(kGen), SlotAction::kRun);
  EXPECT_TRUE(StepWatch(m.ring.watch, WatchEvent::kArmOutput, kGen, 0).arm_output) << "armed again after";
}

}  // namespace
TEST(RingConnectionTableTest, Row15AMovedReceiveIsArmedOnItsNewRingOnlyAfterTheOldOnesLastCompletion) {
  constexpr uint8_t kNewQueue = 5;
  for (const bool rearm_first : {false, true}) {
    SCOPED_TRACE(rearm_first ? "the old ring taken over before the move ends" : "the move ends");
    Machines m;
    m.Adopt();
    ASSERT_EQ(ApplySlotEvent(m.slot, {SlotEventKind::kClaim, kGen}).action, SlotAction::kRun);
    const WatchStep out = StepWatch(m.ring.watch, WatchEvent::kMoveOut, kGen, 0);
    ASSERT_TRUE(out.cancel_input);
    EXPECT_EQ(ApplySlotEvent(m.slot, {SlotEventKind::kPark, kGen}).action, SlotAction::kNone);
    // Bytes the old receive took before it saw its cancellation, then its
    // last completion.
    EXPECT_TRUE(m.Deliver(kGen, "GET /a HTTP/1.1\r\n"));
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kMoveIn, kGen, kNewQueue).changed) << "old one not ended";
    EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kInputEnded, kGen, out.word.in_seq).arm_input)
        << "not armed again on the old ring";
    const WatchStep ended = StepWatch(m.ring.watch, WatchEvent::kMovedOut, kGen, out.word.in_seq);
    ASSERT_TRUE(ended.report);
    EXPECT_EQ(m.Report(kGen), SlotAction::kRun);
    if (rearm_first) {
      const WatchStep rearm = StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue);
      EXPECT_TRUE(rearm.arm_input);
      EXPECT_EQ(rearm.word.queue, kQueue);
      EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kMoveIn, kGen, kNewQueue).changed) << "two receives";
      EXPECT_EQ(m.W().queue, kQueue);
    } else {
      const WatchStep in = StepWatch(m.ring.watch, WatchEvent::kMoveIn, kGen, kNewQueue);
      EXPECT_TRUE(in.arm_input);
      EXPECT_EQ(in.word.queue, kNewQueue);
      EXPECT_NE(in.word.in_seq, out.word.in_seq);
      EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kRearm, kGen, kQueue).changed) << "the old ring's taker";
      EXPECT_FALSE(StepWatch(m.ring.watch, WatchEvent::kMovedOut, kGen, out.word.in_seq).changed);
    }
    // The new receive's bytes come after the old one's.
    EXPECT_TRUE(m.Deliver(kGen, "Host: x\r\n\r\n"));
    EXPECT_EQ(m.Read(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ApplySlotEvent(m.slot, {SlotEventKind::kPark, kGen}).action, SlotAction::kNone);
    m.End();
  }
}

}  // namespace http::runtime
