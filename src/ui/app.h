// app.h - the application object: start-up, timers, quit and crash alert.
//
// One App per process. Made after the QApplication, it makes the status window
// (hidden), installs the window surfaces through which every thread writes to
// the windows, and turns SIGTERM and SIGINT into Quit(). Event_Open runs the
// start-up sequence (Pipeline::Start) on a control thread of its own, so the
// countdown, the first signature update and the daemon starts never hold the
// GUI thread; the GUI thread only draws, shows the dialogs and message boxes
// the start asks for, and runs the timers and the display refresher. The menu
// commands (but Quit) and the timers wait until the start has finished; each
// timer's action then runs as a job of the pipeline's runner.
//
// Quit() is the shutdown: the commands and the timers go off, the desktop
// openers still running are killed, the display refresher stops, a start
// under way is cut short, and the control thread runs the shutdown sequence
// (Pipeline::Stop, which stops every job, thread and daemon) while the
// windows stay live; then the windows close and the event loop ends with the
// exit status (0, or 1 after a crash, a stop that failed or a data tree that
// cannot be made).
//
// What the pipeline starts is recorded in its Runtime (app/runtime.h), which
// stops it in reverse order. The App's own two threads are not: the control
// thread runs the Runtime's stops (it is joined once they are done, in
// Finish()), and the shutdown watchdog, started by Quit(), watches them and
// ends the program when they overrun the shutdown limit (it ends with them,
// or in ~App).
//
// An exception that nothing caught, on the GUI thread (Application::notify),
// on the control thread, in a job or long-lived thread's body (the thread
// error handler) or anywhere else (std::terminate), sends the crash alert to
// the crash-report address (else the administrator) and logs "Quorvane
// Crashed: " at level 1; the program then stops what runs, daemons included,
// and ends with exit status 1.
#pragma once

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/pipeline.h"
#include "platform/thread.h"

class LogWindow;
class StatusWindow;
class Trigger;

/// The QApplication of the program: an exception that an event handler lets
/// escape becomes the crash alert instead of undefined behaviour.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

 protected:
  /// The application's quit (the session's end) is the program's Quit().
  bool event(QEvent* event) override;
};

class App : public QObject {
  Q_OBJECT

 public:
  /// Environment setting naming the mail server's application file, taken
  /// when `PathToEIMS` names none.
  static constexpr const char* kMailServerVariable = "QUORVANE_MAIL_SERVER";

  struct Options {
    /// The ten-second countdown of the start (tests turn it off).
    bool countdown = true;
    /// Passed on to the start: the mail server when `PathToEIMS` names none.
    std::filesystem::path mailServerApplication;
    /// Turn SIGTERM and SIGINT into Quit() (the program does; tests need not).
    bool handleSignals = true;
    /// The longest a Quit may take (0: no limit), on the process clock.
    /// childrenKilledBeforeLimit before it, every child process still running
    /// is killed, which ends any wait for one; at the limit the program ends
    /// at once, taking no lock that a stuck stop or start may hold: daemons
    /// and children killed, "APPLICATION SHUTDOWN" written as far as it can be
    /// within a second, then endNow(1).
    std::chrono::seconds shutdownLimit{0};
    std::chrono::seconds childrenKilledBeforeLimit{2};
    /// Ends the process with the status when a Quit overran its limit (the
    /// last log lines are written by then). Tests put a recorder here, so a
    /// forced end is an event they see rather than the end of the test.
    std::function<void(int)> endNow = [](int status) { std::_Exit(status); };
    /// Called on the control thread at each step of the start (tests hold the
    /// start there); see PipelineOptions::stepReached.
    std::function<void(std::string_view step)> startStepReached;
  };

  /// Turns SIGTERM and SIGINT into a Quit from here on: the program calls it
  /// first thing, before the application exists; a signal that comes before
  /// the event loop runs is taken as a Quit before the start. An App made
  /// with handleSignals calls it too. False when it could not be set.
  static bool InstallQuitSignals();

  /// Options from the environment ($QUORVANE_MAIL_SERVER).
  static Options FromEnvironment();

  explicit App(Options options);
  /// Ends a control thread that still runs (the event loop ended early).
  ~App() override;

  /// The one application object (nullptr before it is made).
  static App* Get();
  StatusWindow* statusWindow() const { return statusWindow_; }
  /// Shows the console (made on demand) and brings it to the front.
  void ShowConsole();
  /// The shutdown sequence, then the event loop ends. Returns at once; a
  /// second call does nothing.
  void Quit();

  /// The application's open event: starts the start-up sequence on the
  /// control thread. Run once, from the event loop.
  void Event_Open();
  /// Kills every daemon and child of the program at once, without taking a
  /// lock a failed thread may hold: for a program that ends on an error.
  static void StopChildrenNow();
  /// The crash alert for an error that nothing caught.
  void Event_UnhandledException(const std::string& message, const std::vector<std::string>& callStack);

  /// Whether Quit() was called.
  bool QuitRequested() const { return quitRequested_; }
  /// Whether the start-up sequence has ended (however it ended).
  bool Started() const { return startEnded_; }
  /// Whether the control thread has finished (the windows may close).
  bool Finished() const { return finished_; }
  /// The start's outcome once Started().
  StartOutcome Outcome() const { return outcome_; }
  /// The exit status the event loop ends with.
  int ExitStatus() const { return exitStatus_; }
  /// The display refresher (a one-second timer; inactive until start-up ends).
  QTimer* updateDisplay() { return &updateDisplay_; }
  /// The timer that drives a trigger on the event loop.
  QTimer* timerOf(const Trigger& trigger);

 signals:
  /// The start-up sequence has ended (Outcome() tells how).
  void startupEnded();
  /// The control thread has finished and the windows are closed: the event
  /// loop may end, with ExitStatus().
  void finished();

 private:
  class Host;

  void ControlBody();
  void OnSignal();
  void InstallSignalHandling();
  void WireTimers();
  /// Starts the timers whose triggers are on (once the start is done).
  void StartTimers();
  /// Runs a timer's action as a job; skipped while its last action runs.
  void FireTimer(Trigger* trigger);
  /// One pass of the display refresher.
  void RefreshCounts();
  /// The last step on the GUI thread: windows closed, event loop ended.
  void Finish();

  Options options_;
  StatusWindow* statusWindow_ = nullptr;
  Pipeline pipeline_;
  std::unique_ptr<Host> host_;
  QTimer updateDisplay_;
  std::vector<std::pair<Trigger*, QTimer*>> timers_;
  /// Per trigger: its action runs (a job).
  std::vector<std::pair<Trigger*, std::shared_ptr<std::atomic<bool>>>> timerBusy_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;

  /// Wakes the control thread and the watchdog to look at the quit and
  /// shutdown flags again.
  void WakeWaiters();
  /// Watches a Quit against options_.shutdownLimit.
  void WatchShutdown();

  platform::FunctionThread control_;
  platform::FunctionThread watchdog_;
  std::atomic<bool> controlStarted_{false};
  std::mutex mutex_;
  std::condition_variable quitCondition_;
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> startEnded_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> shutdownEnded_{false};
  std::atomic<bool> guiGone_{false};
  std::atomic<StartOutcome> outcome_{StartOutcome::Cancelled};
  std::atomic<int> exitStatus_{0};
};
