// The refresh timer's semantics: interval 0 gives no events, the same
// interval again keeps the running period, a new one restarts it.
#include <gtest/gtest.h>

#include "platform/timer.h"
#include "support/events.h"

namespace vorblin {
namespace {

using test_support::runEventsUntil;
using test_support::waitUntil;

// Dispatches events for `ms` milliseconds: to see that none comes.
void pump(int ms) {
  runEventsUntil([] { return false; }, ms);
}

TEST(Timer, EnabledFromCreationWithItsInterval) {
  Timer timer;
  EXPECT_TRUE(timer.enabled());
  EXPECT_EQ(timer.interval(), 50u);
  EXPECT_TRUE(timer.ticking());
  int ticks = 0;
  timer.setOnTimer([&] { ++ticks; });
  timer.setInterval(10);
  EXPECT_TRUE(runEventsUntil([&] { return ticks >= 3; }, 5000));
}

TEST(Timer, IntervalZeroGivesNoEventsUntilAPositiveOne) {
  Timer timer(20);
  int ticks = 0;
  timer.setOnTimer([&] { ++ticks; });
  timer.setInterval(0);
  EXPECT_FALSE(timer.ticking());
  EXPECT_TRUE(timer.enabled());
  pump(60);
  EXPECT_EQ(ticks, 0);
  timer.setInterval(10);
  EXPECT_TRUE(runEventsUntil([&] { return ticks >= 2; }, 5000));
}

// Each row: the interval the timer starts with, what is done after part of
// its period has passed, and whether that restarts the period.
struct RestartCase {
  const char* what;
  std::uint32_t start;
  std::function<void(Timer&)> action;
  bool restarts;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.what; }

class TimerRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(TimerRestart, KeepsOrRestartsTheRunningPeriod) {
  const RestartCase& c = GetParam();
  Timer timer(c.start);
  // A third of the period passes, no events dispatched.
  ASSERT_TRUE(waitUntil([&] { return timer.remainingTime() <= 700; }, 5000));
  c.action(timer);
  ASSERT_TRUE(timer.ticking());
  const int left = timer.remainingTime();
  if (c.restarts) EXPECT_GT(left, 850) << c.what;
  else EXPECT_LT(left, 750) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerRestart,
    ::testing::Values(RestartCase{"same interval", 1000, [](Timer& t) { t.setInterval(1000); }, false},
                      RestartCase{"enabling again", 1000, [](Timer& t) { t.setEnabled(true); }, false},
                      RestartCase{"new interval", 1000, [](Timer& t) { t.setInterval(999); }, true},
                      RestartCase{"through zero back to the same", 1000,
                                  [](Timer& t) {
                                    t.setInterval(0);
                                    t.setInterval(1000);
                                  },
                                  true},
                      RestartCase{"disabled and enabled", 1000,
                                  [](Timer& t) {
                                    t.setEnabled(false);
                                    t.setEnabled(true);
                                  },
                                  true}));

}  // namespace
}  // namespace vorblin
