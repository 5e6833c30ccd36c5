// Tests of suspend and resume between threads: no lost wakes, shutdown releases.
#include "platform/wake.h"

#include <gtest/gtest.h>

#include "../support/wait.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, ResumeWhileBusyIsKeptForTheNextSuspend) {
  WakeSignal wake;
  wake.Resume();
  wake.Resume();  // wakes do not pile up: one pending wake
  EXPECT_TRUE(wake.Suspend());
  EXPECT_FALSE(wake.SuspendFor(0ms));
  EXPECT_FALSE(wake.IsSuspended());
}

TEST(WakeSignalTest, ResumeAndShutdownReleaseAWaiter) {
  WakeSignal wake;
  std::atomic<bool> first{false};
  std::atomic<bool> second{true};
  std::thread waiter([&] {
    first = wake.Suspend();
    second = wake.Suspend();
  });
  // On a failed wait the waiter is released before the test ends.
  struct Release {
    WakeSignal& wake;
    std::thread& waiter;
    ~Release() {
      wake.Shutdown();
      if (waiter.joinable()) waiter.join();
    }
  } release{wake, waiter};
  ASSERT_TRUE(testsupport::WaitFor([&] { return wake.IsSuspended(); })) << "the waiter never suspended";
  wake.Resume();
  // Wait for the second Suspend before shutting down.
  ASSERT_TRUE(testsupport::WaitFor([&] { return first && wake.IsSuspended(); }))
      << "first: " << first.load() << ", suspended: " << wake.IsSuspended();
  wake.Shutdown();
  waiter.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(wake.IsShutDown());
  EXPECT_FALSE(wake.Suspend());  // returns at once for good
}

}  // namespace
}  // namespace platform
