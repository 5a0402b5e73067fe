// The idle release's transitions, as a table of steps from one state.
#include "http/runtime/idle_release.h"

#include <gtest/gtest.h>

#include <vector>

namespace http {
namespace {

using Clock = IdleRelease::Clock;
using std::chrono::milliseconds;

// The first two change the state, arming and disarming the release; kTime asks whether it is due,
// and a yes disarms it too.
enum class Event { kWentIdle, kWorkCame, kTime };

struct Step {
  Event event;
  int at_ms;            // when the event happens
  // Must be false for the other two events, since the test takes an answer from Due() alone.
  bool due;             // kTime: whether the release runs then
  // Checked after every step, so a wrong transition fails where it happens and not at a later
  // kTime.
  int deadline_ms;      // after the step; -1: disarmed
};

TEST(IdleReleaseTest, ReleasesOnceAfterASecondIdleAndNotAgainUntilWorkCame) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing armed, nothing due", {{Event::kTime, 5000, false, -1}}},
      {"due a second after going idle, once",
       {{Event::kWentIdle, 0, false, 1000},
        {Event::kTime, 999, false, 1000},
        {Event::kTime, 1000, true, -1},
        {Event::kTime, 5000, false, -1}}},
      {"work before the second disarms",
       {{Event::kWentIdle, 0, false, 1000}, {Event::kWorkCame, 500, false, -1}, {Event::kTime, 1500, false, -1}}},
      {"idle again after work rearms from then",
       {{Event::kWentIdle, 0, false, 1000},
        {Event::kWorkCame, 500, false, -1},
        {Event::kWentIdle, 700, false, 1700},
        {Event::kTime, 1500, false, 1700},
        {Event::kTime, 1800, true, -1}}},
      {"after a release, the next one needs work and idleness again",
       {{Event::kWentIdle, 0, false, 1000},
        {Event::kTime, 1200, true, -1},
        {Event::kWorkCame, 1300, false, -1},
        {Event::kTime, 3000, false, -1},
        {Event::kWentIdle, 3100, false, 4100},
        {Event::kTime, 4100, true, -1}}},
  };
  // Steps are offsets from this one instant and nothing sleeps, so the boundary is exact: 999 ms
  // is not due, 1000 ms is.
  const Clock::time_point zero = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case but kept across its steps, because each step's result depends on the ones
    // before.
    IdleRelease release;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      const Clock::time_point at = zero + milliseconds(step.at_ms);
      bool due = false;
      switch (step.event) {
        case Event::kWentIdle: release.WentIdle(at); break;
        case Event::kWorkCame: release.WorkCame(); break;
        case Event::kTime: due = release.Due(at); break;
      }
      EXPECT_EQ(due, step.due);
      // A disarmed release reports the latest possible time point, so -1 is translated to that.
      const Clock::time_point deadline =
          step.deadline_ms < 0 ? Clock::time_point::max() : zero + milliseconds(step.deadline_ms);
      EXPECT_EQ(release.Deadline(), deadline);
    }
  }
}

}  // namespace
}  // namespace http
