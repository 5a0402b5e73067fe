// The claim word of a worker's reports, walked as the table in
// http/runtime/report_claim.h, and a worker racing a spare for the same reports.
#include "http/runtime/report_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

TEST(ReportClaimTest, TransitionsFollowTheTable) {
  struct Case {
    std::string row;
    uint32_t count, next;
    ClaimTake take_next;  // the worker's TakeNext
    ClaimTake take_rest;  // a spare's TakeRest
  };
  const Case cases[] = {
      {"nothing published", 0, 0, {ClaimWord(0, 1), 0, 0}, {ClaimWord(0, 0), 0, 0}},
      {"first of three", 3, 0, {ClaimWord(3, 1), 0, 1}, {ClaimWord(3, 3), 0, 3}},
      {"last of three", 3, 2, {ClaimWord(3, 3), 2, 1}, {ClaimWord(3, 3), 2, 1}},
      {"all taken", 3, 3, {ClaimWord(3, 4), 3, 0}, {ClaimWord(3, 3), 3, 0}},
      {"past the end", 3, 4, {ClaimWord(3, 5), 4, 0}, {ClaimWord(3, 4), 4, 0}},
      {"a full wait", 64, 0, {ClaimWord(64, 1), 0, 1}, {ClaimWord(64, 64), 0, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(ClaimTakeNext(ClaimWord(c.count, c.next)), c.take_next);
    EXPECT_EQ(ClaimTakeRest(ClaimWord(c.count, c.next)), c.take_rest);
  }
}

// A worker takes its reports one by one while a spare takes over the rest
// at some moment: every report is run exactly once, by one of them, and
// the copy the spare keeps is of exactly the reports it took.
TEST(ReportClaimTest, WorkerAndSpareRunEveryReportOnce) {
  constexpr uint32_t kReports = 64;
  for (int round = 0; round < 2000; ++round) {
    std::atomic<uint64_t> claim{ClaimWord(kReports, 0)};
    std::vector<int> runs(kReports, 0);  // the worker's, then the spare's at 100
    std::atomic<bool> go{false};
    std::thread spare([&] {
      while (!go.load()) {
      }
      uint32_t copied_first = 0, copied_count = 0;
      const ClaimTake take = TakeRestOfReports(claim, [&](uint32_t first, uint32_t count) {
        copied_first = first;
        copied_count = count;
      });
      // A copy made for an attempt whose compare-exchange then failed is
      // discarded; the copy that counts is the one before the attempt that
      // took the reports.
      if (take.count > 0) {
        EXPECT_EQ(copied_count, take.count);
        EXPECT_EQ(copied_first, take.first);
      }
      for (uint32_t i = take.first; i < take.first + take.count; ++i) runs[i] += 100;
    });
    go.store(true);
    std::vector<uint32_t> mine;
    for (int64_t next; (next = TakeNextReport(claim)) >= 0;) mine.push_back(static_cast<uint32_t>(next));
    spare.join();
    for (uint32_t i : mine) runs[i] += 1;
    for (uint32_t i = 0; i < kReports; ++i) {
      ASSERT_TRUE(runs[i] == 1 || runs[i] == 100) << "round " << round << ": report " << i << " ran " << runs[i];
    }
  }
}

}  // namespace
}  // namespace http
