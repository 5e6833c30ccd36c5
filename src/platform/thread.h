// thread.h - the one way the program starts a thread, and a worker thread with
// a run body in the shape the subsystems use: Run() starts the body (again,
// once it has returned), Stop() asks it to end and joins it, IsRunning() tells
// whether the body is executing. The body runs with a stop request of its own
// (platform/stop.h), made by Stop(): its sleeps on the process clock end then.
// Long-lived threads are Threads; one-shot work goes to the job runner
// (jobs.h); nothing else starts a thread.
//
// Failure policy: nothing a thread body throws ends the program. StartThread
// and Thread::Run run the body under RunGuarded, which catches everything and
// hands a description to the error handler (the log installs one; without it
// the text goes to standard error). Loops that must go on after an error catch
// around each unit of work with RunGuarded themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

/// Receives what escaped a guarded body: the body's name and the error's text.
using ThreadErrorHandler = void (*)(const std::string& where, const std::string& what);
/// Installs the handler (nullptr: standard error).
void SetThreadErrorHandler(ThreadErrorHandler handler);
/// Installs the handler of an error that escapes a whole thread body (a job's,
/// a Thread's), which nothing in the body caught: the program's crash path.
/// Unset (nullptr), such an error goes to the error handler above.
void SetUnhandledErrorHandler(ThreadErrorHandler handler);

/// Runs `body`; whatever it throws is caught and handed to the error handler
/// with `where`. Returns false when the body threw.
bool RunGuarded(std::string_view where, const std::function<void()>& body);

/// Starts `body` on a new thread, with `stop` as its stop request; what the
/// body lets escape goes to the unhandled-error handler. For Thread and the
/// job runner; others use those.
std::thread StartThread(std::string where, std::function<void()> body, std::stop_token stop = {});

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
  /// Waits for the body to end without asking it to.
  void Join();
  bool IsRunning() const { return running_; }

 protected:
  /// The thread's body; it should return soon after StopRequested() turns true.
  virtual void Event_Run() = 0;
  /// Called by Stop() so a body that waits (on a WakeSignal, a sleep) notices.
  virtual void WakeForStop() {}
  /// The name an error that escapes the body is reported under.
  virtual std::string ThreadName() const { return "Thread"; }
  bool StopRequested() const { return stop_; }
  /// Sleeps `duration` on the process clock; false when the thread is asked
  /// to stop, before or meanwhile.
  bool Pause(std::chrono::milliseconds duration);

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::stop_source stopSource_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
};

/// A Thread whose body is a function, for owners that are not threads
/// themselves (the log writer, a scanner worker, the program's control thread).
class FunctionThread final : public Thread {
 public:
  /// `wake`, when given, is called by Stop() so a body that waits notices.
  FunctionThread(std::string name, std::function<void()> body, std::function<void()> wake = nullptr)
      : name_(std::move(name)), body_(std::move(body)), wake_(std::move(wake)) {}
  ~FunctionThread() override { Stop(); }

 protected:
  void Event_Run() override { body_(); }
  void WakeForStop() override {
    if (wake_) wake_();
  }
  std::string ThreadName() const override { return name_; }

 private:
  std::string name_;
  std::function<void()> body_;
  std::function<void()> wake_;
};

}  // namespace platform
