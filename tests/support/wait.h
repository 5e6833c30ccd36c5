// wait.h - waiting in a test for what it expects, with a deadline.
//
// A test waits for the event it expects, never for a fixed time: WaitFor
// checks the condition every few milliseconds until it holds or the limit has
// passed. The limit is wide, since a busy machine is slow; it only bounds how
// long a failing test hangs. A caller that gets false reports what it saw.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

/// How long a test waits for an event unless it says otherwise.
inline constexpr std::chrono::seconds kWaitLimit{120};

/// Checks `condition` until it holds or `limit` has passed; true when it
/// held. Between two checks it runs `between` (by default it sleeps 10 ms).
template <typename Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds limit = kWaitLimit,
             const std::function<void()>& between = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

}  // namespace testsupport
