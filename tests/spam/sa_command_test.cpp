// sa_command_test.cpp - a polled SpamAssassin command's time limit is read on
// the process clock, whatever its passes take.
#include "spam/sa_command.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

// A command that does not end is stopped once its limit has passed on the
// clock: a pass that takes longer than its step (a busy machine) counts for
// what it took, and the last pass sleeps only what is left.
TEST(WaitPolled, TheLimitIsTheClocksNotTheSumOfThePassSteps) {
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    int passCost;  // clock time of a pass, in steps
    std::chrono::milliseconds longest;  // clock time the wait may take at most
  };
  for (const Case& c : {Case{"passes ten times their step", 10s, 10, 10s},
                        Case{"a limit between two steps", 2500ms, 1, 2500ms}}) {
    SCOPED_TRACE(c.what);
    platform::ManualClock clock;
    platform::SetClock(&clock);
    platform::AsyncProcess runner;
    ASSERT_TRUE(runner.Start({"sleep", "600"}));
    const platform::Deadline measure(std::chrono::hours(1), clock);
    const spamd::CommandRun run = spamd::WaitPolled(runner, 1s, c.limit, [&](std::chrono::milliseconds step) {
      clock.Advance(step * c.passCost);
      return true;
    });
    const auto took = std::chrono::hours(1) - measure.Left();
    platform::SetClock(nullptr);
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.cutShort);
    EXPECT_EQ(run.result.termSignal, SIGKILL) << "the command is killed at its limit";
    EXPECT_GE(took, c.limit);
    EXPECT_LE(took, c.longest);
  }
}

}  // namespace
