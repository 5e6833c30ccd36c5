// sleep_hook_clock.h - a test's manual clock that runs an action of the test
// at each sleep: where a waiting step of the code under test is the moment
// for something else to happen (Quit to begin, a daemon to change).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "platform/clock.h"

namespace testsupport {

class SleepHookClock final : public platform::Clock {
 public:
  SleepHookClock(platform::ManualClock& clock, std::function<void()> atSleep)
      : clock_(clock), atSleep_(std::move(atSleep)) {}
  platform::LocalDateTime Now() const override { return clock_.Now(); }
  uint32_t Ticks() const override { return clock_.Ticks(); }
  bool Sleep(std::chrono::milliseconds duration) override {
    atSleep_();
    return clock_.Sleep(duration);
  }

 private:
  platform::ManualClock& clock_;
  std::function<void()> atSleep_;
};

}  // namespace testsupport
