// The slot word's transitions, walked as the table in http/runtime/slot_word.h, and
// the interleavings of a running worker with reports from other workers.
#include "http/runtime/slot_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

constexpr uint32_t kGen = 7;

using Kind = SlotEventKind;
using State = SlotState;
using Action = SlotAction;

std::string StateName(State state) {
  switch (state) {
    case State::kFree:
      return "Free";
    case State::kIdle:
      return "Idle";
    case State::kRunning:
      return "Running";
    case State::kNotified:
      return "Notified";
  }
  return "?";
}

std::string EventName(Kind kind) {
  switch (kind) {
    case Kind::kAdopt:
      return "Adopt";
    case Kind::kReport:
      return "Report";
    case Kind::kReportEnd:
      return "ReportEnd";
    case Kind::kPark:
      return "Park";
    case Kind::kResume:
      return "Resume";
    case Kind::kEnd:
      return "End";
    case Kind::kClaim:
      return "Claim";
  }
  return "?";
}

// One cell of the table: the word and action expected.
struct Want {
  uint32_t generation;
  State state;
  bool peer_closed;
  Action action;
};

struct Case {
  std::string description;
  uint64_t word;
  SlotEvent event;
  Want want;
};

// The table at SlotTransition(), a row per state and event of the current
// generation, with the expected cell for the word without and with the
// peer-closed bit.
struct Row {
  State from;
  Kind event;
  Want without_peer_closed;
  Want with_peer_closed;
};

const Row kRows[] = {
    // Free
    {State::kFree, Kind::kAdopt, {kGen, State::kIdle, false, Action::kNone}, {kGen, State::kIdle, false, Action::kNone}},
    {State::kFree, Kind::kReport, {kGen, State::kFree, false, Action::kDrop}, {kGen, State::kFree, true, Action::kDrop}},
    {State::kFree, Kind::kReportEnd, {kGen, State::kFree, false, Action::kDrop}, {kGen, State::kFree, true, Action::kDrop}},
    {State::kFree, Kind::kPark, {kGen, State::kFree, false, Action::kRefused}, {kGen, State::kFree, true, Action::kRefused}},
    {State::kFree, Kind::kResume, {kGen, State::kFree, false, Action::kRefused}, {kGen, State::kFree, true, Action::kRefused}},
    {State::kFree, Kind::kEnd, {kGen, State::kFree, false, Action::kRefused}, {kGen, State::kFree, true, Action::kRefused}},
    {State::kFree, Kind::kClaim, {kGen, State::kFree, false, Action::kDrop}, {kGen, State::kFree, true, Action::kDrop}},
    // Idle
    {State::kIdle, Kind::kAdopt, {kGen, State::kIdle, false, Action::kRefused}, {kGen, State::kIdle, true, Action::kRefused}},
    {State::kIdle, Kind::kReport, {kGen, State::kRunning, false, Action::kRun}, {kGen, State::kRunning, true, Action::kRun}},
    {State::kIdle, Kind::kReportEnd, {kGen, State::kRunning, true, Action::kRun}, {kGen, State::kRunning, true, Action::kRun}},
    {State::kIdle, Kind::kPark, {kGen, State::kIdle, false, Action::kRefused}, {kGen, State::kIdle, true, Action::kRefused}},
    {State::kIdle, Kind::kResume, {kGen, State::kIdle, false, Action::kRefused}, {kGen, State::kIdle, true, Action::kRefused}},
    {State::kIdle, Kind::kEnd, {kGen + 1, State::kFree, false, Action::kNone}, {kGen + 1, State::kFree, false, Action::kNone}},
    {State::kIdle, Kind::kClaim, {kGen, State::kRunning, false, Action::kRun}, {kGen, State::kRunning, true, Action::kRun}},
    // Running
    {State::kRunning, Kind::kAdopt, {kGen, State::kRunning, false, Action::kRefused}, {kGen, State::kRunning, true, Action::kRefused}},
    {State::kRunning, Kind::kReport, {kGen, State::kNotified, false, Action::kNone}, {kGen, State::kNotified, true, Action::kNone}},
    {State::kRunning, Kind::kReportEnd, {kGen, State::kNotified, true, Action::kNone}, {kGen, State::kNotified, true, Action::kNone}},
    {State::kRunning, Kind::kPark, {kGen, State::kIdle, false, Action::kNone}, {kGen, State::kIdle, true, Action::kNone}},
    {State::kRunning, Kind::kResume, {kGen, State::kRunning, false, Action::kRefused}, {kGen, State::kRunning, true, Action::kRefused}},
    {State::kRunning, Kind::kEnd, {kGen + 1, State::kFree, false, Action::kNone}, {kGen + 1, State::kFree, false, Action::kNone}},
    {State::kRunning, Kind::kClaim, {kGen, State::kRunning, false, Action::kNone}, {kGen, State::kRunning, true, Action::kNone}},
    // Notified
    {State::kNotified, Kind::kAdopt, {kGen, State::kNotified, false, Action::kRefused}, {kGen, State::kNotified, true, Action::kRefused}},
    {State::kNotified, Kind::kReport, {kGen, State::kNotified, false, Action::kNone}, {kGen, State::kNotified, true, Action::kNone}},
    {State::kNotified, Kind::kReportEnd, {kGen, State::kNotified, true, Action::kNone}, {kGen, State::kNotified, true, Action::kNone}},
    {State::kNotified, Kind::kPark, {kGen, State::kNotified, false, Action::kResume}, {kGen, State::kNotified, true, Action::kResume}},
    {State::kNotified, Kind::kResume, {kGen, State::kRunning, false, Action::kRun}, {kGen, State::kRunning, true, Action::kRun}},
    {State::kNotified, Kind::kEnd, {kGen + 1, State::kFree, false, Action::kNone}, {kGen + 1, State::kFree, false, Action::kNone}},
    {State::kNotified, Kind::kClaim, {kGen, State::kNotified, false, Action::kNone}, {kGen, State::kNotified, true, Action::kNone}},
};

// The table's first row: an event of another generation than the word's
// (a report about a connection that has ended, or an owner's event that
// cannot be its own) leaves the word as it is.
const std::pair<Kind, Action> kStaleRow[] = {
    {Kind::kAdopt, Action::kRefused}, {Kind::kReport, Action::kDrop},  {Kind::kReportEnd, Action::kDrop},
    {Kind::kPark, Action::kRefused},  {Kind::kResume, Action::kRefused}, {Kind::kEnd, Action::kRefused},
    {Kind::kClaim, Action::kDrop},
};

std::vector<Case> TableCases() {
  std::vector<Case> cases;
  for (const Row& row : kRows) {
    for (bool peer_closed : {false, true}) {
      cases.push_back({StateName(row.from) + (peer_closed ? "PeerClosed" : "") + "_" + EventName(row.event),
                       SlotWord(kGen, row.from, peer_closed),
                       {row.event, kGen},
                       peer_closed ? row.with_peer_closed : row.without_peer_closed});
    }
  }
  for (State from : {State::kFree, State::kIdle, State::kRunning, State::kNotified}) {
    for (bool peer_closed : {false, true}) {
      for (const auto& [kind, action] : kStaleRow) {
        // The event's generation is the one before the word's: what a
        // report registered before the connection ended carries.
        cases.push_back({StateName(from) + (peer_closed ? "PeerClosed" : "") + "_Stale" + EventName(kind),
                         SlotWord(kGen, from, peer_closed),
                         {kind, kGen - 1},
                         {kGen, from, peer_closed, action}});
      }
    }
  }
  // The generation wraps around after its largest value.
  cases.push_back({"Running_EndOfTheLastGeneration",
                   SlotWord(UINT32_MAX, State::kRunning, true),
                   {Kind::kEnd, UINT32_MAX},
                   {0, State::kFree, false, Action::kNone}});
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.description; }

class SlotTransitionTest : public testing::TestWithParam<Case> {};

TEST_P(SlotTransitionTest, GivesTheTablesWordAndAction) {
  const Case& c = GetParam();
  const SlotStep got = SlotTransition(c.word, c.event);
  EXPECT_EQ(SlotGeneration(got.word), c.want.generation);
  EXPECT_EQ(StateName(SlotStateOf(got.word)), StateName(c.want.state));
  EXPECT_EQ(SlotPeerClosed(got.word), c.want.peer_closed);
  EXPECT_EQ(got.word, SlotWord(c.want.generation, c.want.state, c.want.peer_closed)) << "stray bits";
  EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.want.action));
}

INSTANTIATE_TEST_SUITE_P(Table, SlotTransitionTest, testing::ValuesIn(TableCases()),
                         [](const auto& info) { return info.param.description; });

// A slot word on which another thread applies `concurrent` just before
// this thread's access number `at` (1 for the first load, store or
// compare-exchange), as if that thread had run between two instructions of
// this one. The concurrent step is kept for the test to look at.
class RacedWord {
 public:
  RacedWord(uint64_t word, SlotEvent concurrent, int at) : word_(word), concurrent_(concurrent), at_(at) {}

  uint64_t load(std::memory_order = std::memory_order_seq_cst) {
    Access();
    return word_;
  }
  void store(uint64_t desired, std::memory_order = std::memory_order_seq_cst) {
    Access();
    word_ = desired;
  }
  bool compare_exchange_weak(uint64_t& expected, uint64_t desired, std::memory_order = std::memory_order_seq_cst,
                             std::memory_order = std::memory_order_seq_cst) {
    Access();
    if (word_ != expected) {
      expected = word_;
      return false;
    }
    word_ = desired;
    return true;
  }

  uint64_t word() const { return word_; }
  const SlotStep& concurrent_step() const { return concurrent_step_; }
  bool raced() const { return accesses_ >= at_; }

 private:
  void Access() {
    if (++accesses_ == at_) {
      concurrent_step_ = SlotTransition(word_, concurrent_);
      word_ = concurrent_step_.word;
    }
  }

  uint64_t word_;
  SlotEvent concurrent_;
  int at_;
  int accesses_ = 0;
  SlotStep concurrent_step_{0, Action::kRefused};
};

// A worker's step on the slot word while another worker's report lands
// at a chosen moment of it. Whatever the moment, the report's news must
// reach someone: either the report runs the connection itself, or the
// step leaves the connection running (or with its news) for this worker.
struct Race {
  std::string description;
  uint64_t word;
  bool park_or_resume;  // ParkOrResume(); else ApplySlotEvent(own)
  SlotEvent own;
  SlotEvent concurrent;
  int at;
  // Expected: this worker's final word and action, and the report's action.
  uint64_t final_word;
  Action own_action;
  Action concurrent_action;
};

const Race kRaces[] = {
    // The fault this table was written for: the park has seen news (a
    // report made the word Notified while the connection ran), and a
    // report of the peer's end lands before the resume. The resume must
    // keep its bit, or the end of input may never be looked for.
    {"EndOfInputBetweenParkAndResumeIsKept", SlotWord(kGen, State::kNotified), true, {Kind::kPark, kGen},
     {Kind::kReportEnd, kGen}, 2, SlotWord(kGen, State::kRunning, true), Action::kRun, Action::kNone},
    {"EndOfInputBeforeTheParkIsKept", SlotWord(kGen, State::kRunning), true, {Kind::kPark, kGen},
     {Kind::kReportEnd, kGen}, 1, SlotWord(kGen, State::kRunning, true), Action::kRun, Action::kNone},
    // A report between the park's read and its write: the park must not
    // make the word Idle over the report's mark, or nobody runs the
    // connection for the bytes just reported.
    {"ReportBetweenParksReadAndWriteRunsItAgain", SlotWord(kGen, State::kRunning), true, {Kind::kPark, kGen},
     {Kind::kReport, kGen}, 2, SlotWord(kGen, State::kRunning), Action::kRun, Action::kNone},
    {"EndOfInputBetweenParksReadAndWriteIsKept", SlotWord(kGen, State::kRunning), true, {Kind::kPark, kGen},
     {Kind::kReportEnd, kGen}, 2, SlotWord(kGen, State::kRunning, true), Action::kRun, Action::kNone},
    // Nothing lands: the park parks.
    {"ReportOfAnEndedConnectionLeavesTheParkAlone", SlotWord(kGen, State::kRunning), true, {Kind::kPark, kGen},
     {Kind::kReport, kGen - 1}, 2, SlotWord(kGen, State::kIdle), Action::kNone, Action::kDrop},
    // Two reports about an idle connection: exactly one runs it.
    {"TwoReportsOfAnIdleConnectionRunItOnce", SlotWord(kGen, State::kIdle), false, {Kind::kReport, kGen},
     {Kind::kReportEnd, kGen}, 2, SlotWord(kGen, State::kNotified, true), Action::kNone, Action::kRun},
    // A report landing as the owner ends the connection is dropped by
    // the generation, not applied to the next connection in the slot.
    {"ReportAsTheConnectionEndsFindsItFree", SlotWord(kGen, State::kRunning), false, {Kind::kEnd, kGen},
     {Kind::kReport, kGen}, 2, SlotWord(kGen + 1, State::kFree), Action::kNone, Action::kNone},
};

void PrintTo(const Race& r, std::ostream* os) { *os << r.description; }

class SlotRaceTest : public testing::TestWithParam<Race> {};

TEST_P(SlotRaceTest, TheReportIsNeverLost) {
  const Race& r = GetParam();
  RacedWord word(r.word, r.concurrent, r.at);
  const SlotStep step = r.park_or_resume ? ParkOrResume(word, r.own.generation) : ApplySlotEvent(word, r.own);
  ASSERT_TRUE(word.raced()) << "the step made fewer accesses than the race needs";
  EXPECT_EQ(word.word(), r.final_word) << "state " << StateName(SlotStateOf(word.word())) << ", peer closed "
                                       << SlotPeerClosed(word.word());
  EXPECT_EQ(step.word, word.word()) << "the step reports another word than it left";
  EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(r.own_action));
  EXPECT_EQ(static_cast<int>(word.concurrent_step().action), static_cast<int>(r.concurrent_action));
}

INSTANTIATE_TEST_SUITE_P(Interleavings, SlotRaceTest, testing::ValuesIn(kRaces),
                         [](const auto& info) { return info.param.description; });

// The same protocol with real threads on a real atomic: a worker runs,
// parks and resumes a connection while another thread reports bytes and
// finally the peer's end. Once the reports stop, the connection must
// have run after the last report, and with the peer-closed bit.
TEST(SlotWordThreadsTest, EveryReportIsFollowedByARunThatSeesIt) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<uint64_t> word{SlotWord(kGen, State::kFree)};
    ASSERT_EQ(ApplySlotEvent(word, {Kind::kAdopt, kGen}).action, Action::kNone);
    std::atomic<int> reports_sent{0};
    std::atomic<int> runs{0};
    std::atomic<bool> saw_end{false};
    // A report that runs the connection runs it on the reporting thread,
    // as a worker does: run, then park or resume, until parked.
    auto run_until_parked = [&](SlotStep step) {
      while (step.action == Action::kRun) {
        runs.fetch_add(1);
        if (SlotPeerClosed(step.word)) saw_end.store(true);
        step = ParkOrResume(word, kGen);
      }
    };
    std::vector<std::thread> reporters;
    for (int t = 0; t < 2; ++t) {
      reporters.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const bool last = t == 1 && i == 49;
          reports_sent.fetch_add(1);
          run_until_parked(ApplySlotEvent(word, {last ? Kind::kReportEnd : Kind::kReport, kGen}));
        }
      });
    }
    for (std::thread& t : reporters) t.join();
    EXPECT_EQ(SlotStateOf(word.load()), State::kIdle) << "round " << round;
    EXPECT_TRUE(SlotPeerClosed(word.load())) << "round " << round;
    EXPECT_TRUE(saw_end.load()) << "round " << round << ": the end of input was reported but never run";
    EXPECT_GE(runs.load(), 1);
    EXPECT_LE(runs.load(), reports_sent.load());
  }
}

}  // namespace
}  // namespace http
