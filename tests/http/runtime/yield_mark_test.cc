// The yield mark of a slot, walked as the table in
// http/runtime/yield_mark.h, and threads that yield one connection and take
// its entries at once: it is listed once at most, and never lost.
#include "http/runtime/yield_mark.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

constexpr uint64_t kTag = uint64_t{7} << 32 | 3;   // generation 7, slot 3
constexpr uint64_t kLater = uint64_t{8} << 32 | 3;  // the slot's next connection

TEST(YieldMarkTest, TransitionsFollowTheTable) {
  struct Case {
    std::string row;
    uint64_t mark;
    YieldMarkEvent event;
    uint64_t tag;  // the connection of the event
    YieldMarkStep step;
  };
  const Case cases[] = {
      {"yield, not listed", kNotListed, YieldMarkEvent::kYield, kTag, {kTag, true}},
      {"yield, listed already", kTag, YieldMarkEvent::kYield, kTag, {kTag, false}},
      {"yield over the mark of an ended connection", kTag, YieldMarkEvent::kYield, kLater, {kLater, true}},
      {"taken, listed", kTag, YieldMarkEvent::kTaken, kTag, {kNotListed, false}},
      {"taken, not listed", kNotListed, YieldMarkEvent::kTaken, kTag, {kNotListed, false}},
      {"an ended connection's entry, taken once its slot's next is listed", kLater, YieldMarkEvent::kTaken, kTag,
       {kLater, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(NextYieldMark(c.mark, c.event, c.tag), c.step);
  }
  std::atomic<uint64_t> word{kNotListed};
  EXPECT_TRUE(StepYieldMark(word, YieldMarkEvent::kYield, kTag).list);
  EXPECT_FALSE(StepYieldMark(word, YieldMarkEvent::kYield, kTag).list);
  EXPECT_EQ(word.load(), kTag);
  (void)StepYieldMark(word, YieldMarkEvent::kTaken, kTag);
  EXPECT_EQ(word.load(), kNotListed);
}

// Two threads that yield one connection and take its entries off a shared
// list, as the workers of a queue do: the list never holds it twice, and
// it is listed exactly when its mark says so.
TEST(YieldMarkTest, ListedOnceAtMost) {
  std::atomic<uint64_t> mark{kNotListed};
  std::mutex mu;
  std::deque<uint64_t> list;
  std::atomic<int> listed_most{0};
  std::atomic<int> taken{0};
  constexpr int kRounds = 20000;
  const auto worker = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // A run that yields.
      if (StepYieldMark(mark, YieldMarkEvent::kYield, kTag).list) {
        std::lock_guard<std::mutex> lock(mu);
        list.push_back(kTag);
        listed_most.store(std::max(listed_most.load(), static_cast<int>(list.size())));
      }
      // The next look at the list.
      std::lock_guard<std::mutex> lock(mu);
      if (list.empty()) continue;
      list.pop_front();
      (void)StepYieldMark(mark, YieldMarkEvent::kTaken, kTag);
      taken.fetch_add(1);
    }
  };
  std::thread a(worker, kRounds), b(worker, kRounds);
  a.join();
  b.join();
  EXPECT_EQ(listed_most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  // What is left: listed exactly when marked.
  EXPECT_EQ(list.size(), mark.load() == kTag ? 1u : 0u);
}

}  // namespace
}  // namespace http
