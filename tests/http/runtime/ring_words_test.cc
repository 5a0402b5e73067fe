// The watch word's transition table and the send word's packing.
#include "http/runtime/ring_words.h"

#include <gtest/gtest.h>

#include <atomic>

namespace http {
namespace {

// The generation most rows run under. Rows that pass kGen - 1 or kGen + 1 act for another
// connection in the same slot, and their word must come back as it was; the one exception is a
// send queued over an earlier generation's idle word, which takes that word over.
constexpr uint32_t kGen = 7;

constexpr RecvState kArmed = RecvState::kArmed;
// Left through kResume, which arms a new receive, through the end of the input, or when the
// connection is adopted or ended. A re-arm moves the seq here but arms no receive, so the pause
// outlasts a takeover.
constexpr RecvState kPaused = RecvState::kPaused;
// No more input will come: kInputEnded, kPause and kResume leave this state alone, and kRearm arms
// at most the output again.
constexpr RecvState kDone = RecvState::kDone;
// The receive has been cancelled but its last completion is still due, so kMoveIn is refused here:
// arming on the new queue now could leave two receives on one socket.
constexpr RecvState kMoving = RecvState::kMoving;
// The old receive has completed and none is armed. kMoveIn arms one on the new queue; a kRearm
// that comes first arms it on the old queue instead, and the kMoveIn that follows then finds
// kArmed and does nothing.
constexpr RecvState kMoved = RecvState::kMoved;

// A live word of generation kGen. The queue defaults to 3, which is why rows that re-arm with 3
// act on the word and the row that re-arms with 4 must leave it unchanged.
WatchWord Watched(bool out, uint8_t in_seq, uint8_t out_seq, RecvState recv = kArmed, uint8_t queue = 3) {
  return WatchWord{kGen, true, out, in_seq, out_seq, queue, recv};
}

// The two seqs name the receive and the poll that are current, and a completion counts only if it
// carries the matching one. A receive armed under 4 that ends moves the word to 5, so anything
// else that arrives with 4 is stale. Each row is a single step from a word of its own, so rows can
// be added or reordered freely.
TEST(RingWordsTest, WatchWordTransitions) {
  // What a step asks for: arm the receive, arm output, cancel the
  // event's receive, report the connection.
  enum : unsigned { kIn = 1, kOut = 2, kCancel = 4, kReport = 8 };
  struct Row {
    const char* name;
    WatchWord from;
    WatchEvent event;
    uint32_t gen;
    // Its meaning depends on the event: for a completion or a pause it is the seq of the request
    // that reports; for kAdopt, kRearm and kMoveIn it is the queue that takes the connection. The
    // events that need neither pass 0.
    uint8_t seq;
    WatchWord to;
    // Where this is false, `to` repeats `from` and `asks` is 0: a step that changes nothing must
    // also ask for nothing. The reverse does not hold, since the end of input changes the word and
    // asks for nothing.
    bool changed;
    unsigned asks;
  };
  // The word of a slot with no connection: kEnd leaves it behind, kAdopt starts from it, and a
  // late completion, re-arm, resume or move that finds it must not bring the connection back.
  const WatchWord none{};
  // A whole move can be followed through the rows: seq 4 on queue 3 takes kMoveOut (kMoving,
  // cancel), then kMovedOut with seq 4 (kMoved, report), then kMoveIn with queue 5, which gives
  // seq 5 on queue 5 and arms the receive there. Seqs are eight bits wide, so 255 is followed by
  // 0.
  const Row rows[] = {
      {"adopt arms the receive on its queue", none, WatchEvent::kAdopt, kGen, 3, Watched(false, 0, 0), true, kIn},
      {"adopt over a paused, ended word", Watched(true, 4, 2, kPaused), WatchEvent::kAdopt, kGen, 3,
       Watched(false, 0, 0), true, kIn},
      {"first wait for output arms it", Watched(false, 2, 5), WatchEvent::kArmOutput, kGen, 0, Watched(true, 2, 6),
       true, kOut},
      {"output armed already: nothing", Watched(true, 2, 6), WatchEvent::kArmOutput, kGen, 0, Watched(true, 2, 6),
       false, 0},
      {"output seq wraps", Watched(false, 0, 255), WatchEvent::kArmOutput, kGen, 0, Watched(true, 0, 0), true, kOut},
      {"output report of the current poll", Watched(true, 2, 6), WatchEvent::kOutputReported, kGen, 6,
       Watched(false, 2, 6), true, kReport},
      {"output report of a replaced poll", Watched(true, 2, 7), WatchEvent::kOutputReported, kGen, 6,
       Watched(true, 2, 7), false, 0},
      {"output report when none is armed", Watched(false, 2, 6), WatchEvent::kOutputReported, kGen, 6,
       Watched(false, 2, 6), false, 0},
      {"current receive ended: armed again", Watched(false, 4, 0), WatchEvent::kInputEnded, kGen, 4,
       Watched(false, 5, 0), true, kIn},
      {"input seq wraps", Watched(true, 255, 1), WatchEvent::kInputEnded, kGen, 255, Watched(true, 0, 1), true, kIn},
      {"seqs past four bits", Watched(true, 15, 15), WatchEvent::kRearm, kGen, 3, Watched(true, 16, 16), true,
       kIn | kOut},
      {"replaced receive ended: stale", Watched(false, 5, 0), WatchEvent::kInputEnded, kGen, 4, Watched(false, 5, 0),
       false, 0},
      {"paused receive's cancellation: not armed again", Watched(false, 4, 0, kPaused), WatchEvent::kInputEnded, kGen,
       4, Watched(false, 4, 0, kPaused), false, 0},
      {"receive ended after the input: not armed again", Watched(false, 4, 0, kDone), WatchEvent::kInputEnded, kGen,
       4, Watched(false, 4, 0, kDone), false, 0},
      {"end of input", Watched(true, 4, 2), WatchEvent::kInputFinished, kGen, 4, Watched(true, 4, 2, kDone), true, 0},
      {"end of input while paused", Watched(false, 4, 0, kPaused), WatchEvent::kInputFinished, kGen, 4,
       Watched(false, 4, 0, kDone), true, 0},
      {"end of input seen by a replaced receive", Watched(false, 5, 0), WatchEvent::kInputFinished, kGen, 4,
       Watched(false, 5, 0), false, 0},
      {"bound reached: paused, cancelled, reported", Watched(true, 4, 2), WatchEvent::kPause, kGen, 4,
       Watched(true, 4, 2, kPaused), true, kCancel | kReport},
      {"bound reached twice: once", Watched(false, 4, 0, kPaused), WatchEvent::kPause, kGen, 4,
       Watched(false, 4, 0, kPaused), false, 0},
      {"bound reached by a replaced receive", Watched(false, 5, 0), WatchEvent::kPause, kGen, 4, Watched(false, 5, 0),
       false, 0},
      {"bound reached after the input ended", Watched(false, 4, 0, kDone), WatchEvent::kPause, kGen, 4,
       Watched(false, 4, 0, kDone), false, 0},
      {"read down: armed again under a new seq", Watched(true, 4, 2, kPaused), WatchEvent::kResume, kGen, 0,
       Watched(true, 5, 2), true, kIn},
      {"read down, not paused: nothing", Watched(false, 4, 0), WatchEvent::kResume, kGen, 0, Watched(false, 4, 0),
       false, 0},
      {"read down after the input ended: nothing", Watched(false, 4, 0, kDone), WatchEvent::kResume, kGen, 0,
       Watched(false, 4, 0, kDone), false, 0},
      {"rearm: receive only", Watched(false, 1, 9), WatchEvent::kRearm, kGen, 3, Watched(false, 2, 9), true, kIn},
      {"rearm: receive and output", Watched(true, 1, 9), WatchEvent::kRearm, kGen, 3, Watched(true, 2, 10), true,
       kIn | kOut},
      {"rearm while paused: the seq moves, nothing armed", Watched(false, 1, 9, kPaused), WatchEvent::kRearm, kGen, 3,
       Watched(false, 2, 9, kPaused), true, 0},
      {"rearm after the input ended: output only", Watched(true, 1, 9, kDone), WatchEvent::kRearm, kGen, 3,
       Watched(true, 2, 10, kDone), true, kOut},
      {"rearm of another queue's connection: unchanged", Watched(true, 1, 9), WatchEvent::kRearm, kGen, 4,
       Watched(true, 1, 9), false, 0},
      {"rearm while moving: armed again on its ring", Watched(false, 1, 9, kMoving), WatchEvent::kRearm, kGen, 3,
       Watched(false, 2, 9), true, kIn},
      {"rearm once moved out: armed again on its ring", Watched(false, 1, 9, kMoved), WatchEvent::kRearm, kGen, 3,
       Watched(false, 2, 9), true, kIn},
      {"move out: its receive cancelled", Watched(false, 4, 2), WatchEvent::kMoveOut, kGen, 0,
       Watched(false, 4, 2, kMoving), true, kCancel},
      {"move out while polled for output: stays", Watched(true, 4, 2), WatchEvent::kMoveOut, kGen, 0,
       Watched(true, 4, 2), false, 0},
      {"move out while paused: stays", Watched(false, 4, 2, kPaused), WatchEvent::kMoveOut, kGen, 0,
       Watched(false, 4, 2, kPaused), false, 0},
      {"move out twice: once", Watched(false, 4, 2, kMoving), WatchEvent::kMoveOut, kGen, 0,
       Watched(false, 4, 2, kMoving), false, 0},
      {"the moving receive's last completion: reported", Watched(false, 4, 2, kMoving), WatchEvent::kMovedOut, kGen,
       4, Watched(false, 4, 2, kMoved), true, kReport},
      {"a replaced receive's last completion: stale", Watched(false, 5, 2, kMoving), WatchEvent::kMovedOut, kGen, 4,
       Watched(false, 5, 2, kMoving), false, 0},
      {"last completion, not moving: not this row", Watched(false, 4, 2), WatchEvent::kMovedOut, kGen, 4,
       Watched(false, 4, 2), false, 0},
      {"moving receive ended without a buffer: not armed here", Watched(false, 4, 2, kMoving),
       WatchEvent::kInputEnded, kGen, 4, Watched(false, 4, 2, kMoving), false, 0},
      {"end of input while moving: done, no move", Watched(false, 4, 2, kMoving), WatchEvent::kInputFinished, kGen,
       4, Watched(false, 4, 2, kDone), true, 0},
      {"bound reached while moving: nothing", Watched(false, 4, 2, kMoving), WatchEvent::kPause, kGen, 4,
       Watched(false, 4, 2, kMoving), false, 0},
      {"move in: armed on the new queue", Watched(false, 4, 2, kMoved), WatchEvent::kMoveIn, kGen, 5,
       Watched(false, 5, 2, kArmed, 5), true, kIn},
      {"move in before the old receive ended: nothing", Watched(false, 4, 2, kMoving), WatchEvent::kMoveIn, kGen, 5,
       Watched(false, 4, 2, kMoving), false, 0},
      {"move in after a rearm: nothing", Watched(false, 5, 2), WatchEvent::kMoveIn, kGen, 5, Watched(false, 5, 2),
       false, 0},
      {"move in while polled for output: not elsewhere", Watched(true, 4, 2, kMoved), WatchEvent::kMoveIn, kGen, 5,
       Watched(true, 4, 2, kMoved), false, 0},
      {"move in while polled for output: on its own queue", Watched(true, 4, 2, kMoved), WatchEvent::kMoveIn, kGen,
       3, Watched(true, 5, 2), true, kIn},
      {"move in of an ended connection", none, WatchEvent::kMoveIn, kGen, 5, none, false, 0},
      {"end clears", Watched(true, 1, 9, kPaused), WatchEvent::kEnd, kGen, 0, none, true, 0},
      {"end of another generation", Watched(true, 1, 9), WatchEvent::kEnd, kGen + 1, 0, Watched(true, 1, 9), false, 0},
      {"completion of an ended connection", none, WatchEvent::kInputEnded, kGen, 0, none, false, 0},
      {"rearm of an ended connection", none, WatchEvent::kRearm, kGen, 3, none, false, 0},
      {"resume of an ended connection", none, WatchEvent::kResume, kGen, 0, none, false, 0},
      {"output of an earlier generation", Watched(true, 2, 6), WatchEvent::kOutputReported, kGen - 1, 6,
       Watched(true, 2, 6), false, 0},
      {"pause of an earlier generation", Watched(true, 2, 6), WatchEvent::kPause, kGen - 1, 2, Watched(true, 2, 6),
       false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WatchStep step = ApplyWatchEvent(row.from, row.event, row.gen, row.seq);
    EXPECT_EQ(step.word, row.to);
    EXPECT_EQ(step.changed, row.changed);
    // Each ask is compared both ways, so a step that asks for too much fails as well. The `!= 0`
    // is needed: kReport masked out of `asks` is 8, which would not equal a bool that is true.
    EXPECT_EQ(step.arm_input, (row.asks & kIn) != 0);
    EXPECT_EQ(step.arm_output, (row.asks & kOut) != 0);
    EXPECT_EQ(step.cancel_input, (row.asks & kCancel) != 0);
    EXPECT_EQ(step.report, (row.asks & kReport) != 0);
    // Every word the table reaches survives its packing.
    EXPECT_EQ(WatchWord::Unpack(step.word.Pack()), step.word);
  }
}

// A receive and a poll cancelled by a takeover complete whenever the thread
// that armed them runs again, after any number of re-arms. Sixteen of them
// (the takeovers of a thread that hangs again and again, the receive's
// ends for want of a buffer) must not bring the seq back to where the late
// -ECANCELED matches it: the table would take it for the current request's
// end and arm a second receive, or report a poll that was replaced.
TEST(RingWordsTest, LateCompletionsStayStaleAfterSixteenRearms) {
  // Output is armed too, so that each re-arm moves both seqs and one loop covers the late receive
  // and the late poll.
  WatchWord w = Watched(true, 0, 0);
  for (int i = 0; i < 16; ++i) {
    // The 3 is the queue, the one Watched() gives by default; with any other the word would stay
    // as it is and the assertion below would stop the test.
    const WatchStep step = ApplyWatchEvent(w, WatchEvent::kRearm, kGen, 3);
    ASSERT_TRUE(step.changed);
    // Carried on in packed form, so that a seq cut short by the packing shows up: with four bits,
    // 16 would read back as 0 and match the late completions below.
    w = WatchWord::Unpack(step.word.Pack());
  }
  // Seq 0 is that of the first receive, while the word now stands at 16. Generation and state
  // still match, so the seq alone makes this completion stale.
  const WatchStep input = ApplyWatchEvent(w, WatchEvent::kInputEnded, kGen, 0);
  EXPECT_FALSE(input.changed);
  EXPECT_FALSE(input.arm_input);
  // The word still waits for output after the re-arms, so this report too is turned away by its
  // seq and not for want of a poll.
  const WatchStep output = ApplyWatchEvent(w, WatchEvent::kOutputReported, kGen, 0);
  EXPECT_FALSE(output.changed);
  EXPECT_FALSE(output.report);
}

// The tag of a ring request carries the whole seq of the word, and the
// slot index and generation, whatever their values.
TEST(RingWordsTest, RingTagCarriesSlotGenerationKindAndSeq) {
  // The rows take fields to their limits (highest slot, all generation bits set, seq 255), where a
  // field that spilled into its neighbour would change what is parsed back.
  const RingTagFields rows[] = {
      {0, 0, RingKind::kInput, 0},
      {kMostRingSlots - 1, 0xffffffffu, RingKind::kOutput, 255},
      {12345, 7, RingKind::kInput, 16},
      {1, 2, RingKind::kSend, 0},
      {kMostRingSlots - 1, 0xffffffffu, RingKind::kCancelOrClose, 0},
  };
  for (const RingTagFields& row : rows) {
    EXPECT_EQ(ParseRingTag(RingTag(row.index, row.generation, row.kind, row.seq)), row);
  }
  // Seqs that differ give tags that differ.
  EXPECT_NE(RingTag(5, 7, RingKind::kInput, 0), RingTag(5, 7, RingKind::kInput, 16));
}

// StepWatch() applies the table to the atomic word and stores only what
// changed, so that a compare-exchange of another thread in between (an
// output poll's report) is not overwritten by a step computed before it.
TEST(RingWordsTest, StepWatchKeepsAnOutputReportThatLandsBetween) {
  // Takes the place of the atomic word in StepWatch(), which needs no more of it than load() and
  // compare_exchange_weak(). That puts the other thread's write exactly between the two, with no
  // real thread and no timing.
  struct Racing {
    std::atomic<uint64_t> word;
    bool raced = false;
    uint64_t load(std::memory_order order) { return word.load(order); }
    bool compare_exchange_weak(uint64_t& expected, uint64_t desired, std::memory_order success,
                               std::memory_order failure) {
      // Interferes once only; were it to change the word before each exchange, the retry could not
      // be relied on to succeed.
      if (!raced) {
        // The output poll reports just before this thread's exchange.
        raced = true;
        // Seq 6 is the current poll's, so the report is accepted and clears the output flag:
        // (true, 4, 6) becomes (false, 4, 6).
        const WatchStep reported =
            ApplyWatchEvent(WatchWord::Unpack(word.load()), WatchEvent::kOutputReported, kGen, 6);
        word.store(reported.word.Pack());
      }
      // `expected` still holds the word from before the report, so this first exchange fails and
      // loads the new word into `expected`, from which the caller must compute its step afresh.
      return word.compare_exchange_weak(expected, desired, success, failure);
    }
  };
  Racing racing{Watched(true, 4, 6).Pack()};
  // The first attempt would store (true, 5, 6) and so bring back a poll that has already reported.
  // The second starts from the reported word and stores (false, 5, 6).
  const WatchStep step = StepWatch(racing, WatchEvent::kInputEnded, kGen, 4);
  EXPECT_TRUE(step.arm_input);
  // The receive is armed again, and the output poll's report is kept: a
  // later wait for output arms a new poll instead of waiting for one that
  // has already reported.
  EXPECT_EQ(WatchWord::Unpack(racing.word.load()), Watched(false, 5, 6));
}

// The word is a set of queues, one bit each: queue 3 is 0b1000, and queue 63 is the last that
// fits. A hand-over empties the set and returns what was in it, so the same rings are not handed
// over twice.
TEST(RingWordsTest, RingOwnerTransitions) {
  struct Row {
    const char* name;
    uint64_t from;
    RingOwnerEvent event;
    size_t queue;
    uint64_t to;
    bool changed;
    uint64_t rearm;
  };
  const Row rows[] = {
      {"first submission records the ring", 0, RingOwnerEvent::kSubmit, 3, 0b1000, true, 0},
      {"another ring joins", 0b1000, RingOwnerEvent::kSubmit, 0, 0b1001, true, 0},
      {"a recorded ring: nothing", 0b1001, RingOwnerEvent::kSubmit, 3, 0b1001, false, 0},
      {"the last queue", 0, RingOwnerEvent::kSubmit, 63, uint64_t{1} << 63, true, 0},
      {"hand-over re-arms every ring recorded", 0b1001, RingOwnerEvent::kHandOver, 0, 0, true, 0b1001},
      {"hand-over of nothing", 0, RingOwnerEvent::kHandOver, 0, 0, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RingOwnerStep step = ApplyRingOwnerEvent(row.from, row.event, row.queue);
    EXPECT_EQ(step.word, row.to);
    EXPECT_EQ(step.changed, row.changed);
    EXPECT_EQ(step.rearm, row.rearm);
    // The same row again through the atomic form, which must store the same word the pure step
    // computes, and leave the word alone where nothing changes.
    std::atomic<uint64_t> word{row.from};
    EXPECT_EQ(StepRingOwner(word, row.event, row.queue).rearm, row.rearm);
    EXPECT_EQ(word.load(), row.to);
  }
}

// A send goes from idle to in flight to done and, once its result is taken, back to idle. If the
// connection ends in between, the word decides who frees the bytes: the completion if the send is
// still in flight (kEnded), the ender if the result was never taken.
TEST(RingWordsTest, SendWordTransitions) {
  // The send state is called kSendDone here because kDone already names the receive's state in
  // this file.
  constexpr SendState kIdle = SendState::kIdle, kInFlight = SendState::kInFlight, kSendDone = SendState::kDone,
                      kEnded = SendState::kEnded;
  struct Row {
    const char* name;
    uint64_t from;
    SendEvent event;
    uint32_t gen;
    // For kQueue the number of bytes handed over, for kComplete the result: bytes sent, or a
    // negative error. The other events pass 0.
    int64_t value;
    uint64_t to;
    bool changed;
    SendAction action;
    // What the step hands back to its caller; only the runner's kTake yields a result here, the
    // 100 bytes of the short send.
    int64_t taken;
  };
  const auto w = [](SendState state, int64_t value, uint32_t gen = kGen) { return PackSend(gen, state, value); };
  // In flight, the word holds the length queued, and that is how a completion is judged: 900 of
  // 900 frees the bytes at once, while 100 of 900, or an error, replaces the length with the
  // result and is reported, since the runner has to act on it. An ended send holds its slot until
  // it completes, so a new connection cannot queue there before that.
  const Row rows[] = {
      {"queue", w(kIdle, 0), SendEvent::kQueue, kGen, 900, w(kInFlight, 900), true, SendAction::kNone, 0},
      {"queue over an earlier connection's idle word", w(kIdle, 0, kGen - 1), SendEvent::kQueue, kGen, 900,
       w(kInFlight, 900), true, SendAction::kNone, 0},
      {"queue while one is in flight: refused", w(kInFlight, 5), SendEvent::kQueue, kGen, 900, w(kInFlight, 5), false,
       SendAction::kNone, 0},
      {"queue in a slot whose ended send is in flight: refused", w(kEnded, 5, kGen - 1), SendEvent::kQueue, kGen, 900,
       w(kEnded, 5, kGen - 1), false, SendAction::kNone, 0},
      {"not queued after all", w(kInFlight, 900), SendEvent::kNotQueued, kGen, 0, w(kIdle, 0), true, SendAction::kNone,
       0},
      {"all went: the reaper frees", w(kInFlight, 900), SendEvent::kComplete, kGen, 900, w(kSendDone, 900), true,
       SendAction::kFreeBytes, 0},
      {"some went: reported", w(kInFlight, 900), SendEvent::kComplete, kGen, 100, w(kSendDone, 100), true,
       SendAction::kReport, 0},
      {"failed: reported", w(kInFlight, 900), SendEvent::kComplete, kGen, -104, w(kSendDone, -104), true,
       SendAction::kReport, 0},
      {"completion after the end: bytes and slot freed", w(kEnded, 900), SendEvent::kComplete, kGen, -104,
       w(kIdle, 0), true, SendAction::kFreeSlot, 0},
      {"completion of an earlier connection", w(kInFlight, 900), SendEvent::kComplete, kGen - 1, 900,
       w(kInFlight, 900), false, SendAction::kNone, 0},
      {"completion with none in flight", w(kIdle, 0), SendEvent::kComplete, kGen, 900, w(kIdle, 0), false,
       SendAction::kNone, 0},
      {"the runner takes the result", w(kSendDone, 100), SendEvent::kTake, kGen, 0, w(kIdle, 0), true,
       SendAction::kNone, 100},
      {"take while in flight: nothing", w(kInFlight, 900), SendEvent::kTake, kGen, 0, w(kInFlight, 900), false,
       SendAction::kNone, 0},
      {"end in flight: left to the completion", w(kInFlight, 900), SendEvent::kEnd, kGen, 0, w(kEnded, 900), true,
       SendAction::kNone, 0},
      {"end after a completion not taken: the ender frees", w(kSendDone, 100), SendEvent::kEnd, kGen, 0, w(kIdle, 0),
       true, SendAction::kFreeBytes, 0},
      {"end with no send", w(kIdle, 0), SendEvent::kEnd, kGen, 0, w(kIdle, 0), false, SendAction::kNone, 0},
      {"end of another connection", w(kInFlight, 900), SendEvent::kEnd, kGen + 1, 0, w(kInFlight, 900), false,
       SendAction::kNone, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SendStep step = ApplySendEvent(row.from, row.event, row.gen, row.value);
    EXPECT_EQ(step.word, row.to);
    EXPECT_EQ(step.changed, row.changed);
    EXPECT_EQ(step.action, row.action);
    EXPECT_EQ(step.value, row.taken);
    std::atomic<uint64_t> word{row.from};
    EXPECT_EQ(StepSend(word, row.event, row.gen, row.value).action, row.action);
    EXPECT_EQ(word.load(), row.to);
  }
}

// The generation takes 32 of the word's 64 bits, so the value is kept in fewer bits than the
// int64_t it is passed as. The negative rows check that its sign survives, and the full generation
// that it does not run into the state.
TEST(RingWordsTest, SendWordCarriesGenerationStateAndValue) {
  struct Row {
    uint32_t gen;
    SendState state;
    int64_t value;
  };
  const Row rows[] = {
      {1, SendState::kInFlight, 65536}, {0xffffffffu, SendState::kDone, 65536}, {2, SendState::kDone, 0},
      {3, SendState::kDone, -11},       {4, SendState::kDone, -4095},          {5, SendState::kIdle, 0},
      {6, SendState::kEnded, 65536},
  };
  for (const Row& row : rows) {
    const uint64_t word = PackSend(row.gen, row.state, row.value);
    EXPECT_EQ(SendGen(word), row.gen);
    EXPECT_EQ(SendStateOf(word), row.state);
    EXPECT_EQ(SendValue(word), row.value);
  }
}

// Sends just handed over complete too, and would end a wait for one completion. The plan therefore
// waits for one more than their number: with 2 sends, for 3. As a send cut short has to be seen
// to, that wait is bounded, and a second one covers the time that is left.
TEST(RingWordsTest, WaitPastATurnsSends) {
  struct Row {
    const char* name;
    int timeout_ms;
    unsigned sends;
    // Once another thread may have taken completions, the sends can no longer be counted on to
    // arrive here, and a wait for all of them could outlast the event it is meant to catch. The
    // plan falls back to waiting for one.
    bool reaped;
    RingWaitPlan want;
  };
  constexpr int kB = kSendsWaitMs;
  // A negative timeout means no limit and 0 means no wait at all. With 3 * kB and one send, the
  // first wait is for 2 completions within kB and the second has the remaining 2 * kB; a timeout
  // of kB or less fits into the first wait, so none follows.
  const Row rows[] = {
      {"no wait", 0, 3, false, {0, 0, false, 0}},
      {"no sends: one, without limit", -1, 0, false, {1, -1, false, 0}},
      {"no sends: one, for the time given", 500, 0, true, {1, 500, false, 0}},
      {"reaped by another: one", -1, 2, true, {1, -1, false, 0}},
      {"reaped by another, timed: one", 5, 2, true, {1, 5, false, 0}},
      {"past the sends, bounded, then without limit", -1, 2, false, {3, kB, true, -1}},
      {"past one send, bounded, then the rest", 3 * kB, 1, false, {2, kB, true, 2 * kB}},
      {"past the sends, within the bound", kB, 4, false, {5, kB, false, 0}},
      {"past the sends, shorter than the bound", 1, 4, false, {5, 1, false, 0}},
  };
  for (const Row& row : rows) {
    const RingWaitPlan got = PlanRingWait(row.timeout_ms, row.sends, row.reaped);
    EXPECT_EQ(got.wait_for, row.want.wait_for) << row.name;
    EXPECT_EQ(got.timeout_ms, row.want.timeout_ms) << row.name;
    EXPECT_EQ(got.then_wait, row.want.then_wait) << row.name;
    // then_ms has a meaning only when a second wait follows, so the rows without one do not pin it
    // down.
    if (row.want.then_wait) {
      EXPECT_EQ(got.then_ms, row.want.then_ms) << row.name;
    }
  }
  // The bound is the caller's.
  const RingWaitPlan longer = PlanRingWait(-1, 1, false, 60000);
  // One send and one more make 2. The limitless timeout leaves time over after any bound, so a
  // second wait still follows the 60000 ms.
  EXPECT_EQ(longer.wait_for, 2u);
  EXPECT_EQ(longer.timeout_ms, 60000);
  EXPECT_TRUE(longer.then_wait);
}

}  // namespace
}  // namespace http
