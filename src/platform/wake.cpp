// wake.cpp - the wake signal: a pending flag under a mutex and a condition variable.
#include "platform/wake.h"

namespace platform {

bool WakeSignal::Suspend() {
  std::unique_lock lock(mutex_);
  suspended_ = true;
  // The predicate is checked under the lock first, so a Resume() that came before this wait
  // returns at once, and spurious wakeups go back to waiting.
  cv_.wait(lock, [this] { return pending_ || shutdown_; });
  suspended_ = false;
  // Clearing the flag uses up the wake: several Resume() calls before one Suspend() release it
  // only once.
  pending_ = false;
  return !shutdown_;
}

bool WakeSignal::SuspendFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  suspended_ = true;
  // With a predicate, wait_for returns false only on timeout with nothing pending or shut down.
  const bool woken = cv_.wait_for(lock, timeout, [this] { return pending_ || shutdown_; });
  suspended_ = false;
  pending_ = false;
  return woken && !shutdown_;
}

void WakeSignal::Resume() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  // The flag is set under the lock so no waiter misses it; notifying after unlocking spares the
  // woken thread from blocking on the mutex.
  cv_.notify_all();
}

bool WakeSignal::IsSuspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

void WakeSignal::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::IsShutDown() const {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

}  // namespace platform
