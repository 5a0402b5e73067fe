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
    uint32_t seq, count, next;
    ClaimStep take_next;  // the worker's ClaimNext
    ClaimStep take_rest;  // a claimer's ClaimRest
    ClaimStep take_two;   // a claimer's ClaimSome(2)
  };
  const Case cases[] = {
      {"nothing published", 0, 0, 0, {ClaimWord(0, 0, 1), 0, 0}, {ClaimWord(0, 0, 0), 0, 0},
       {ClaimWord(0, 0, 0), 0, 0}},
      {"first of three", 5, 3, 0, {ClaimWord(5, 3, 1), 0, 1}, {ClaimWord(5, 3, 3), 0, 3}, {ClaimWord(5, 3, 2), 0, 2}},
      {"second of three", 5, 3, 1, {ClaimWord(5, 3, 2), 1, 1}, {ClaimWord(5, 3, 3), 1, 2}, {ClaimWord(5, 3, 3), 1, 2}},
      {"last of three", 5, 3, 2, {ClaimWord(5, 3, 3), 2, 1}, {ClaimWord(5, 3, 3), 2, 1}, {ClaimWord(5, 3, 3), 2, 1}},
      {"all taken", 5, 3, 3, {ClaimWord(5, 3, 4), 3, 0}, {ClaimWord(5, 3, 3), 3, 0}, {ClaimWord(5, 3, 3), 3, 0}},
      {"past the end", 5, 3, 4, {ClaimWord(5, 3, 5), 4, 0}, {ClaimWord(5, 3, 4), 4, 0}, {ClaimWord(5, 3, 4), 4, 0}},
      {"a full wait", 7, 64, 0, {ClaimWord(7, 64, 1), 0, 1}, {ClaimWord(7, 64, 64), 0, 64},
       {ClaimWord(7, 64, 2), 0, 2}},
      {"the last sequence", 0xffffffff, 2, 1, {ClaimWord(0xffffffff, 2, 2), 1, 1}, {ClaimWord(0xffffffff, 2, 2), 1, 1},
       {ClaimWord(0xffffffff, 2, 2), 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const uint64_t word = ClaimWord(c.seq, c.count, c.next);
    EXPECT_EQ(ClaimStepNext(word), c.take_next);
    EXPECT_EQ(ClaimStepRest(word), c.take_rest);
    EXPECT_EQ(ClaimStepSome(word, 2), c.take_two);
    // Taking none takes nothing.
    EXPECT_EQ(ClaimStepSome(word, 0), (ClaimStep{word, c.next, 0}));
    // The fields stay apart: next past the end does not reach count, and
    // neither reaches the sequence.
    EXPECT_EQ(ClaimSeq(c.take_next.word), c.seq);
    EXPECT_EQ(ClaimCount(c.take_next.word), c.count);
  }
  // Publish: the next sequence (wrapping), the new count, nothing taken.
  struct Publish {
    uint64_t before;
    uint32_t count;
    uint64_t after;
  };
  for (const Publish& p : {Publish{ClaimWord(0, 0, 0), 3, ClaimWord(1, 3, 0)},
                           Publish{ClaimWord(9, 3, 4), 3, ClaimWord(10, 3, 0)},
                           Publish{ClaimWord(9, 64, 65), 1, ClaimWord(10, 1, 0)},
                           Publish{ClaimWord(0xffffffff, 2, 2), 2, ClaimWord(0, 2, 0)}}) {
    EXPECT_EQ(ClaimPublish(p.before, p.count), p.after) << p.before;
  }
}

// A taker reads the word and copies the untaken reports; before its
// exchange, the worker comes free, finishes the batch, waits again, gets a
// batch of the same size and takes as many of it as before. The word's
// count and next are then what the taker read: its exchange must still
// fail, and the taker must take the new batch's untaken reports, not its
// stale copies of the old one.
TEST(ReportClaimTest, TakerDoesNotRunStaleCopiesAfterAPublishOfTheSameSize) {
  constexpr uint32_t kBatch = 4, kTakenBefore = 1;
  std::atomic<uint64_t> claim{0};
  uint32_t tags[kBatch];  // the worker's published reports: batch * 100 + i
  const auto publish = [&](uint32_t batch) {
    for (uint32_t i = 0; i < kBatch; ++i) tags[i] = batch * 100 + i;
    PublishReports(claim, kBatch);
  };
  publish(1);
  ASSERT_EQ(ClaimNextReport(claim), 0);  // the worker begins report 0, gets stuck
  std::vector<uint32_t> copied;
  bool worker_came_free = false;
  const ClaimStep take = ClaimUnbegunReports(claim, [&](uint32_t first, uint32_t count) {
    copied.assign(tags + first, tags + first + count);
    if (worker_came_free) return;
    worker_came_free = true;
    // The worker: finishes batch 1, publishes batch 2, takes one of it.
    while (ClaimNextReport(claim) >= 0) {
    }
    publish(2);
    ASSERT_EQ(ClaimNextReport(claim), 0);
  });
  ASSERT_TRUE(worker_came_free);
  EXPECT_EQ(take.first, kTakenBefore);
  EXPECT_EQ(take.count, kBatch - kTakenBefore);
  EXPECT_EQ(copied, (std::vector<uint32_t>{201, 202, 203}));
  // The worker finds the rest of batch 2 taken.
  EXPECT_EQ(ClaimNextReport(claim), -1);
}

// A worker takes its reports one by one while spares, each started for
// one report, take one each: every report runs exactly once, and each
// spare's copy is of the report it took.
TEST(ReportClaimTest, WorkerAndSparesTakingOneEachRunEveryReportOnce) {
  constexpr uint32_t kReports = 64;
  constexpr int kSpares = 4;
  for (int round = 0; round < 500; ++round) {
    std::atomic<uint64_t> claim{0};
    PublishReports(claim, kReports);
    std::vector<std::atomic<int>> runs(kReports);
    std::atomic<bool> go{false};
    std::vector<std::thread> spares;
    for (int s = 0; s < kSpares; ++s) {
      spares.emplace_back([&] {
        while (!go.load()) {
        }
        for (int tries = 0; tries < 8; ++tries) {
          uint32_t copied = kReports;
          const ClaimStep take = ClaimUnbegunReports(
              claim, [&](uint32_t first, uint32_t count) { copied = count == 1 ? first : kReports; }, 1);
          if (take.count == 0) return;
          EXPECT_EQ(take.count, 1u);
          EXPECT_EQ(copied, take.first);
          runs[take.first].fetch_add(100);
        }
      });
    }
    go.store(true);
    for (int64_t next; (next = ClaimNextReport(claim)) >= 0;) runs[static_cast<size_t>(next)].fetch_add(1);
    for (auto& spare : spares) spare.join();
    for (uint32_t i = 0; i < kReports; ++i) {
      ASSERT_TRUE(runs[i].load() == 1 || runs[i].load() == 100) << "round " << round << ": report " << i << " ran "
                                                               << runs[i].load();
    }
  }
}

// A worker takes its reports one by one while a spare takes over the rest
// at some moment: every report is run exactly once, by one of them, and
// the copy the spare keeps is of exactly the reports it took.
TEST(ReportClaimTest, WorkerAndSpareRunEveryReportOnce) {
  constexpr uint32_t kReports = 64;
  for (int round = 0; round < 2000; ++round) {
    std::atomic<uint64_t> claim{0};
    PublishReports(claim, kReports);
    std::vector<int> runs(kReports, 0);  // the worker's, then the spare's at 100
    std::atomic<bool> go{false};
    std::thread spare([&] {
      while (!go.load()) {
      }
      uint32_t copied_first = 0, copied_count = 0;
      const ClaimStep take = ClaimUnbegunReports(claim, [&](uint32_t first, uint32_t count) {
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
    for (int64_t next; (next = ClaimNextReport(claim)) >= 0;) mine.push_back(static_cast<uint32_t>(next));
    spare.join();
    for (uint32_t i : mine) runs[i] += 1;
    for (uint32_t i = 0; i < kReports; ++i) {
      ASSERT_TRUE(runs[i] == 1 || runs[i] == 100) << "round " << round << ": report " << i << " ran " << runs[i];
    }
  }
}

}  // namespace
}  // namespace http
