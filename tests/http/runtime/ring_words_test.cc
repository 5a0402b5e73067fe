// The watch word's transition table and the send word's packing.
#include "http/runtime/ring_words.h"

#include <gtest/gtest.h>

namespace http {
namespace {

constexpr uint32_t kGen = 7;

WatchWord Watched(bool out, uint8_t in_seq, uint8_t out_seq) { return WatchWord{kGen, true, out, in_seq, out_seq, 3}; }

TEST(RingWordsTest, WatchWordTransitions) {
  struct Row {
    const char* name;
    WatchWord from;
    WatchEvent event;
    uint32_t gen;
    uint8_t seq;
    WatchWord to;
    bool changed, arm_input, arm_output, report;
  };
  const WatchWord none{};
  const Row rows[] = {
      {"adopt arms input on its queue", none, WatchEvent::kAdopt, kGen, 3, Watched(false, 0, 0), true, true, false,
       false},
      {"first wait for output arms it", Watched(false, 2, 5), WatchEvent::kArmOutput, kGen, 0, Watched(true, 2, 6),
       true, false, true, false},
      {"output armed already: nothing", Watched(true, 2, 6), WatchEvent::kArmOutput, kGen, 0, Watched(true, 2, 6),
       false, false, false, false},
      {"output seq wraps", Watched(false, 0, 15), WatchEvent::kArmOutput, kGen, 0, Watched(true, 0, 0), true, false,
       true, false},
      {"output report of the current poll", Watched(true, 2, 6), WatchEvent::kOutputReported, kGen, 6,
       Watched(false, 2, 6), true, false, false, true},
      {"output report of a replaced poll", Watched(true, 2, 7), WatchEvent::kOutputReported, kGen, 6,
       Watched(true, 2, 7), false, false, false, false},
      {"output report when none is armed", Watched(false, 2, 6), WatchEvent::kOutputReported, kGen, 6,
       Watched(false, 2, 6), false, false, false, false},
      {"current input poll ended: armed again", Watched(false, 4, 0), WatchEvent::kInputEnded, kGen, 4,
       Watched(false, 5, 0), true, true, false, true},
      {"replaced input poll ended: stale", Watched(false, 5, 0), WatchEvent::kInputEnded, kGen, 4,
       Watched(false, 5, 0), false, false, false, false},
      {"rearm: input only", Watched(false, 1, 9), WatchEvent::kRearm, kGen, 0, Watched(false, 2, 9), true, true,
       false, false},
      {"rearm: input and output", Watched(true, 1, 9), WatchEvent::kRearm, kGen, 0, Watched(true, 2, 10), true, true,
       true, false},
      {"end clears", Watched(true, 1, 9), WatchEvent::kEnd, kGen, 0, none, true, false, false, false},
      {"end of another generation", Watched(true, 1, 9), WatchEvent::kEnd, kGen + 1, 0, Watched(true, 1, 9), false,
       false, false, false},
      {"completion of an ended connection", none, WatchEvent::kInputEnded, kGen, 0, none, false, false, false,
       false},
      {"rearm of an ended connection", none, WatchEvent::kRearm, kGen, 0, none, false, false, false, false},
      {"output of an earlier generation", Watched(true, 2, 6), WatchEvent::kOutputReported, kGen - 1, 6,
       Watched(true, 2, 6), false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WatchStep step = ApplyWatchEvent(row.from, row.event, row.gen, row.seq);
    EXPECT_EQ(step.word, row.to);
    EXPECT_EQ(step.changed, row.changed);
    EXPECT_EQ(step.arm_input, row.arm_input);
    EXPECT_EQ(step.arm_output, row.arm_output);
    EXPECT_EQ(step.report, row.report);
    // Every word the table reaches survives its packing.
    EXPECT_EQ(WatchWord::Unpack(step.word.Pack()), step.word);
  }
}

TEST(RingWordsTest, SendWordCarriesGenerationStateAndValue) {
  struct Row {
    uint32_t gen;
    SendState state;
    int64_t value;
  };
  const Row rows[] = {
      {1, SendState::kInFlight, 65536}, {0xffffffffu, SendState::kDone, 65536}, {2, SendState::kDone, 0},
      {3, SendState::kDone, -11},       {4, SendState::kDone, -4095},          {5, SendState::kIdle, 0},
  };
  for (const Row& row : rows) {
    const uint64_t word = PackSend(row.gen, row.state, row.value);
    EXPECT_EQ(SendGen(word), row.gen);
    EXPECT_EQ(SendStateOf(word), row.state);
    EXPECT_EQ(SendValue(word), row.value);
  }
}

}  // namespace
}  // namespace http
