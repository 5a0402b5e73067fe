// Which queue a new connection joins: its client's CPU's, unless that one
// already holds more than its share.
#include "http/runtime/queue_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace http {
namespace {

TEST(QueueChoiceTest, PreferredQueueWithinTheSlackElseTheEmptiest) {
  struct Case {
    std::string description;
    std::vector<int> open;
    size_t preferred;
    size_t want;
    std::vector<bool> has_free = {};  // empty: every queue has one
  };
  const Case cases[] = {
      {"one queue", {5}, 0, 0},
      {"all empty", {0, 0}, 1, 1},
      {"one more than the emptiest", {1, 0}, 0, 0},
      {"two more", {2, 0}, 0, 1},
      {"the preferred is the emptiest", {7, 3}, 1, 1},
      {"an eighth more once they fill", {90, 80}, 0, 0},
      {"beyond an eighth", {92, 80}, 0, 1},
      {"no preferred queue", {4, 2, 3}, kNoQueue, 1},
      {"a CPU without a queue", {4, 2, 3}, 7, 1},
      {"equals: the first", {3, 2, 2}, kNoQueue, 1},
      {"the preferred has no free worker", {0, 5}, 0, 1, {false, true}},
      {"the emptiest has no free worker", {4, 0, 3}, kNoQueue, 2, {true, false, true}},
      {"only one has a free worker", {0, 0, 9}, 0, 2, {false, false, true}},
      {"none has one: as if all had", {3, 2, 4}, 0, 0, {false, false, false}},
      {"none has one, beyond the slack", {4, 1}, 0, 1, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<bool> has_free = c.has_free.empty() ? std::vector<bool>(c.open.size(), true) : c.has_free;
    const std::unique_ptr<bool[]> free_flags(new bool[has_free.size()]);
    std::copy(has_free.begin(), has_free.end(), free_flags.get());
    EXPECT_EQ(ChooseQueue(c.open, std::span<const bool>(free_flags.get(), has_free.size()), c.preferred), c.want);
  }
}

// A client whose connections all come from one CPU still spreads them over
// the queues, and clients spread over the CPUs each stay on their own.
TEST(QueueChoiceTest, ConnectionsFromOneCpuSpreadOverTheQueues) {
  struct Case {
    std::string description;
    std::vector<size_t> preferred;  // for connection i: preferred[i % size]
    size_t queues;
    int connections;
    int most_apart;   // the most a queue may hold beyond another
    bool all_at_home;  // every connection on its preferred queue
  };
  const Case cases[] = {
      {"16 from one of 2 CPUs", {0}, 2, 16, 2, false},
      {"256 from one of 2 CPUs", {0}, 2, 256, 33, false},
      {"16 from one of 4 CPUs", {3}, 4, 16, 2, false},
      {"16 from 2 CPUs in turn", {0, 1}, 2, 16, 1, true},
      {"256 from 4 CPUs in turn", {0, 1, 2, 3}, 4, 256, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<int> open(c.queues, 0);
    const std::unique_ptr<bool[]> free_flags(new bool[c.queues]);
    std::fill_n(free_flags.get(), c.queues, true);
    const std::span<const bool> all_free(free_flags.get(), c.queues);
    bool all_at_home = true;
    for (int i = 0; i < c.connections; ++i) {
      const size_t preferred = c.preferred[static_cast<size_t>(i) % c.preferred.size()];
      const size_t chosen = ChooseQueue(open, all_free, preferred);
      all_at_home = all_at_home && chosen == preferred;
      ++open[chosen];
    }
    const auto [fewest, most] = std::minmax_element(open.begin(), open.end());
    EXPECT_LE(*most - *fewest, c.most_apart);
    EXPECT_EQ(all_at_home, c.all_at_home);
  }
}

// A parked connection follows its packets to their CPU's queue, unless
// that queue has no free worker or no queue is placed on that CPU.
TEST(QueueChoiceTest, ConnectionMovesToTheQueueItsPacketsComeThrough) {
  struct Case {
    std::string description;
    size_t current;
    size_t preferred;
    std::vector<bool> has_free;
    size_t want;
  };
  const Case cases[] = {
      {"packets through its own queue's CPU", 1, 1, {true, true}, 1},
      {"through another queue's CPU", 1, 0, {true, true}, 0},
      {"through a CPU without a queue", 1, kNoQueue, {true, true}, 1},
      {"through a CPU beyond the queues", 0, 5, {true, true}, 0},
      {"the other queue's workers all stuck", 1, 0, {false, true}, 1},
      {"its own queue's workers all stuck", 1, 0, {true, false}, 0},
      {"one of several", 3, 2, {true, true, true, true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::unique_ptr<bool[]> free_flags(new bool[c.has_free.size()]);
    std::copy(c.has_free.begin(), c.has_free.end(), free_flags.get());
    EXPECT_EQ(MoveTarget(c.current, c.preferred, std::span<const bool>(free_flags.get(), c.has_free.size())), c.want);
  }
}

}  // namespace
}  // namespace http
