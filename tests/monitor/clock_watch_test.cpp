// Steps of the wall clock against a steady clock.
#include "monitor/clock_watch.h"

#include <gtest/gtest.h>

namespace vorblin::monitor {
namespace {

TEST(ClockWatch, StepsOfMoreThanASecondAreTold) {
  const struct {
    std::int64_t wallAdvance, steadyAdvance;
    std::optional<std::int64_t> step;
  } cases[] = {
      {1000, 1000, std::nullopt},         // both run
      {1001, 1000, std::nullopt},         // a slewed clock
      {-3600000 + 1000, 1000, -3600000},  // set back an hour
      {6000, 1000, 5000},                 // set forward
      {1000, 1000, std::nullopt},         // and running again from there
      {2000, 1000, std::nullopt},         // exactly a second is not more than one
      {-500, 1000, -1500},
      {30000, 30000, std::nullopt},  // a long wait between checks
  };
  std::int64_t wall = 1778740200000, steady = 5000;
  ClockWatch watch([&] { return wall; }, [&] { return steady; });
  int i = 0;
  for (const auto& c : cases) {
    wall += c.wallAdvance;
    steady += c.steadyAdvance;
    EXPECT_EQ(watch.check(), c.step) << "case " << i++;
  }
}

}  // namespace
}  // namespace vorblin::monitor
