// thread.h - a worker thread with a run body, in the shape the subsystems use:
// Run() starts the body (again, once it has returned), Stop() asks it to end
// and joins it, IsRunning() tells whether the body is executing.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  /// Derived classes must call Stop() in their own destructor, while the
  /// body's state still exists.
  virtual ~Thread();

  /// Starts the body on a new thread; does nothing while it runs.
  void Run();
  /// Sets the stop request, calls WakeForStop() and waits for the body to end.
  void Stop();
  bool IsRunning() const { return running_; }

 protected:
  /// The thread's body; it should return soon after StopRequested() turns true.
  virtual void Event_Run() = 0;
  /// Called by Stop() so a body that waits (on a WakeSignal, a sleep) notices.
  virtual void WakeForStop() {}
  bool StopRequested() const { return stop_; }

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace platform
