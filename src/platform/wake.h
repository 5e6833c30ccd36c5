// wake.h - suspend and resume between threads without lost wakes.
//
// A thread that has nothing to do calls Suspend(); any other thread calls
// Resume(). A Resume() that arrives while the thread is busy is remembered, so
// the next Suspend() returns at once. Shutdown() releases every waiter for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class WakeSignal {
 public:
  /// Waits until Resume() or Shutdown(); returns at once if a wake is pending.
  /// Returns false when shut down.
  bool Suspend();
  /// As Suspend(), but gives up after `timeout`; returns true when woken.
  bool SuspendFor(std::chrono::milliseconds timeout);
  /// Wakes the waiter, or leaves a pending wake for its next Suspend().
  void Resume();
  /// Whether the owning thread is waiting in Suspend() right now.
  bool IsSuspended() const;
  /// Releases the waiter and makes every later Suspend() return false.
  void Shutdown();
  bool IsShutDown() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool suspended_ = false;
  bool shutdown_ = false;
};

}  // namespace platform
