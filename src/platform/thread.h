// thread.h - the one way the program starts a thread, and a worker thread with
// a run body in the shape the subsystems use: Run() starts the body (again,
// once it has returned), Stop() asks it to end and joins it, IsRunning() tells
// whether the body is executing.
//
// Failure policy: nothing a thread body throws ends the program. StartThread
// and Thread::Run run the body under RunGuarded, which catches everything and
// hands a description to the error handler (the log installs one; without it
// the text goes to standard error). Loops that must go on after an error catch
// around each unit of work with RunGuarded themselves.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

/// Receives what escaped a guarded body: the body's name and the error's text.
using ThreadErrorHandler = void (*)(const std::string& where, const std::string& what);
/// Installs the handler (nullptr: standard error).
void SetThreadErrorHandler(ThreadErrorHandler handler);

/// Runs `body`; whatever it throws is caught and handed to the error handler
/// with `where`. Returns false when the body threw.
bool RunGuarded(std::string_view where, const std::function<void()>& body);

/// Starts `body` on a new thread under RunGuarded.
std::thread StartThread(std::string where, std::function<void()> body);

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
  /// The name an error that escapes the body is reported under.
  virtual std::string ThreadName() const { return "Thread"; }
  bool StopRequested() const { return stop_; }

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace platform
