// The monitor's view of a worker and a free worker's next step, walked as
// the tables in http/runtime/worker_state.h.
#include "http/runtime/worker_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace http {
namespace {

using std::chrono::microseconds;

// Rows are checked by precedence: being outside a report decides for free whatever the other two
// inputs say, then having taken another report decides for progressing, and only a worker still in
// the same report is judged by its CPU time.
TEST(WorkerStateTest, ClassificationFollowsTheTable) {
  struct Case {
    std::string row;
    bool in_report, took_another;
    std::optional<std::chrono::nanoseconds> cpu;
    WorkerClass want;
  };
  // The busy bound is inclusive: exactly kBusyCpuPerTick is busy, one nanosecond less is blocked.
  // A missing reading must not count as zero, which would class a worker as blocked without
  // evidence; inside a report it gives progressing instead.
  const Case cases[] = {
      {"waiting on its queue", false, false, microseconds(0), WorkerClass::kFree},
      {"waiting, though it worked", false, true, microseconds(9000), WorkerClass::kFree},
      {"moving through reports", true, true, microseconds(0), WorkerClass::kProgressing},
      {"in one report, working", true, false, microseconds(9000), WorkerClass::kBusy},
      {"in one report, just enough CPU", true, false, kBusyCpuPerTick, WorkerClass::kBusy},
      {"in one report, just too little CPU", true, false, kBusyCpuPerTick - std::chrono::nanoseconds(1), WorkerClass::kBlocked},
      {"in one report, waiting", true, false, microseconds(0), WorkerClass::kBlocked},
      {"in one report, no reading before", true, false, std::nullopt, WorkerClass::kProgressing},
      {"waiting, no reading", false, false, std::nullopt, WorkerClass::kFree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(ClassifyWorker(c.in_report, c.took_another, c.cpu), c.want);
  }
}

// Unbegun reports win over an unserved queue, and without either the worker waits, pinned or not.
TEST(WorkerStateTest, FreeWorkerStepFollowsTheTable) {
  struct Case {
    std::string row;
    FreeWorkerView view;  // unbegun, unserved, another free here, pinned
    FreeWorkerStep want;
  };
  // Joining needs both another free worker here and no pin. With {false, true, true, false} the
  // worker joins; setting pinned, or clearing the third flag, turns that into serving the unserved
  // queue.
  const Case cases[] = {
      {"unbegun reports first", {true, true, true, false}, FreeWorkerStep::kClaimUnbegun},
      {"unbegun, pinned and alone", {true, false, false, true}, FreeWorkerStep::kClaimUnbegun},
      {"nothing to do", {false, false, true, false}, FreeWorkerStep::kWait},
      {"nothing to do, pinned", {false, false, false, true}, FreeWorkerStep::kWait},
      {"an unserved queue, a spare worker here", {false, true, true, false}, FreeWorkerStep::kJoinUnserved},
      {"an unserved queue, the pinned one stays", {false, true, true, true}, FreeWorkerStep::kServeUnserved},
      {"an unserved queue, the only free one here", {false, true, false, false}, FreeWorkerStep::kServeUnserved},
      {"an unserved queue, pinned and alone", {false, true, false, true}, FreeWorkerStep::kServeUnserved},
  };
  // The trace names the failing row, and EXPECT_EQ lets the remaining rows still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(ChooseFreeWorkerStep(c.view), c.want);
  }
}

}  // namespace
}  // namespace http
