// Tests of the local date forms, the 1904 date clock, ticks and sleeps.
#include "platform/clock.h"
#include "platform/stop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(LocalDateTimeTest, SqlForms) {
  const LocalDateTime t{2026, 3, 7, 4, 5, 9, 66};
  EXPECT_EQ(t.SQLDateTime(), "2026-03-07 04:05:09");
  EXPECT_EQ(t.SQLDate(), "2026-03-07");
}

TEST(LocalDateTimeTest, TotalSecondsOfKnownDates) {
  struct Case {
    LocalDateTime date;
    double seconds;
  } cases[] = {
      {{1904, 1, 1, 0, 0, 0, 1}, 0},
      {{1904, 1, 1, 0, 0, 1, 1}, 1},
      {{1904, 3, 1, 0, 0, 0, 61}, 60.0 * 86400},  // 1904 is a leap year
      {{1970, 1, 1, 0, 0, 0, 1}, 2082844800},     // the classic offset between the two epochs
      {{2000, 12, 31, 23, 59, 59, 366}, 3061151999},
      {{1903, 12, 31, 23, 59, 59, 365}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.date.TotalSeconds(), c.seconds) << "got date " << c.date.SQLDateTime();
    const LocalDateTime back = LocalDateTime::FromTotalSeconds(c.seconds);
    EXPECT_EQ(back.SQLDateTime(), c.date.SQLDateTime()) << "for " << c.seconds;
    EXPECT_EQ(back.dayOfYear, c.date.dayOfYear) << "for " << c.date.SQLDateTime();
  }
}

TEST(LocalDateTimeTest, RoundTripAndFractions) {
  // A sweep over a century of dates at odd times round-trips exactly.
  for (double s = 0; s < 4.0e9; s += 86400.0 * 97 + 3671) {
    EXPECT_EQ(LocalDateTime::FromTotalSeconds(s).TotalSeconds(), s);
  }
  // Fractions are cut to the whole second below, also before 1904.
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(10.9).second, 10);
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(-0.5).SQLDateTime(), "1903-12-31 23:59:59");
  // Numbers far out of range (a damaged preferences file) stay within the calendar.
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(1e300).SQLDateTime(), "9999-12-31 23:59:59");
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(-1e300).SQLDateTime(), "0001-01-01 00:00:00");
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(std::numeric_limits<double>::infinity()).year, 9999);
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(std::nan("")).SQLDateTime(), "1904-01-01 00:00:00");
  // Fields out of range carry over, so date arithmetic on fields works.
  const LocalDateTime overflow{2026, 13, 32, 25, 0, 0, 1};
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(overflow.TotalSeconds()).SQLDateTime(), "2027-02-02 01:00:00");
}

TEST(SystemClockTest, NowMatchesLocaltimeAndTicksAdvance) {
  SystemClock clock;
  const LocalDateTime now = clock.Now();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(now.year, tm.tm_year + 1900);
  EXPECT_EQ(now.dayOfYear, tm.tm_yday + 1);
  EXPECT_EQ(LocalDateTime::FromTotalSeconds(now.TotalSeconds()).dayOfYear, now.dayOfYear);
  const uint32_t before = clock.Ticks();
  EXPECT_TRUE(clock.Sleep(std::chrono::milliseconds(40)));
  const uint32_t elapsed = clock.Ticks() - before;
  EXPECT_GE(elapsed, 2u);
}

TEST(SystemClockTest, AStopRequestCutsASleepShort) {
  SystemClock clock;
  std::stop_source stop;
  bool slept = true;
  // Would block for an hour unless the stop request ends it.
  std::thread sleeper([&] {
    StopScope scope(stop.get_token());
    slept = clock.Sleep(std::chrono::hours(1));
  });
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(slept);
}

TEST(ManualClockTest, SleepAndAdvanceMoveTimeAndTicks) {
  ManualClock clock(LocalDateTime{2026, 12, 31, 23, 59, 30, 365});
  EXPECT_EQ(clock.Ticks(), 0u);
  EXPECT_TRUE(clock.Sleep(std::chrono::seconds(45)));
  EXPECT_EQ(clock.Now().SQLDateTime(), "2027-01-01 00:00:15");
  EXPECT_EQ(clock.Now().dayOfYear, 1);
  EXPECT_EQ(clock.Ticks(), 45u * 60);
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(clock.Ticks(), 45u * 60 + 30);
  EXPECT_EQ(clock.Now().second, 15);  // half a second does not show yet
  clock.Set(LocalDateTime{2026, 1, 1, 0, 0, 0, 1});
  EXPECT_EQ(clock.Now().SQLDateTime(), "2026-01-01 00:00:00");
  EXPECT_EQ(clock.Ticks(), 45u * 60 + 30);  // ticks are not reset by Set
  std::stop_source stop;
  stop.request_stop();
  StopScope scope(stop.get_token());
  EXPECT_FALSE(clock.Sleep(std::chrono::seconds(1)));
  EXPECT_EQ(clock.Now().SQLDateTime(), "2026-01-01 00:00:00");
}

TEST(ManualClockTest, ConcurrentSleepsAllCount) {
  ManualClock clock;
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.Sleep(std::chrono::milliseconds(50));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.Ticks(), 4u * 1000 * 3);
}

TEST(GlobalClockTest, SetClockSwapsAndRestores) {
  Clock& system = GetClock();
  ManualClock manual;
  SetClock(&manual);
  EXPECT_EQ(&GetClock(), &manual);
  GetClock().Sleep(std::chrono::minutes(2));
  EXPECT_EQ(manual.Ticks(), 120u * 60);
  SetClock(nullptr);
  EXPECT_EQ(&GetClock(), &system);
}

// A clock whose tick count the test sets, to cross the 32-bit wrap.
class TickClock final : public Clock {
 public:
  uint32_t ticks = 0;
  LocalDateTime Now() const override { return {}; }
  uint32_t Ticks() const override { return ticks; }
  bool Sleep(std::chrono::milliseconds duration) override {
    slept.push_back(duration);
    ticks += static_cast<uint32_t>(duration.count() * 60 / 1000);
    return true;
  }
  std::vector<std::chrono::milliseconds> slept;
};

TEST(DeadlineTest, CountsTheTimeStepsTakeAndCapsEachStep) {
  using std::chrono::milliseconds;
  TickClock clock;
  clock.ticks = 0xFFFFFFFFu - 30;  // half a second before the wrap
  Deadline deadline(milliseconds(2000), clock);
  EXPECT_EQ(deadline.Left(), milliseconds(2000));
  clock.ticks += 60;  // a probe took a second, across the wrap, and slept nothing
  EXPECT_EQ(deadline.Left(), milliseconds(1000));
  EXPECT_EQ(deadline.Cap(milliseconds(10000)), milliseconds(1000));
  EXPECT_EQ(deadline.Cap(milliseconds(250)), milliseconds(250));
  EXPECT_TRUE(deadline.Sleep(milliseconds(5000)));
  ASSERT_EQ(clock.slept.size(), 1u);
  EXPECT_EQ(clock.slept[0], milliseconds(1000));  // never past the end
  EXPECT_TRUE(deadline.Passed());
  EXPECT_EQ(deadline.Cap(milliseconds(250)), milliseconds(0));
  clock.ticks += 600;
  EXPECT_EQ(deadline.Left(), milliseconds(0));
}

}  // namespace
}  // namespace platform
