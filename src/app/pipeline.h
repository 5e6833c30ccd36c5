// pipeline.h - the program's start-up sequence and its shutdown, in order.
//
// Pipeline::Start runs every start-up step on the calling thread: it builds the
// data tree and the start-up objects (bounce template, counters, timer
// actions), reads the preferences, shows or hides the console, finds the mail
// server (PathToEIMS, else the application the options name, else the
// administrator's choice), places and shows the status window, counts down,
// checks that ClamAV and SpamAssassin (spamd and spamc) are installed, logs the
// start banner and versions, starts the log writer, switches the timers on,
// runs the first signature update and starts the private clamd, writes
// local.cf and starts the private spamd, starts the daemon watcher, writes the
// scanner captions, loads the list files, returns what an earlier run left in
// "Temp" to "Received Mail", and starts the intake thread, the virus and spam
// dispatchers, the learner and the display refresher, in that order. What the
// steps need of the windows (the console, the status window, dialogs and
// message boxes, the refresher) they ask of a StartupHost; the program's host
// answers with its windows, tests with recorders.
//
// Every part that the start brings up is recorded in the Runtime with its
// stop, right where it starts (Start() reads as the start order and, read
// backwards, as the stop order). Stop() is the shutdown: it stops them in
// reverse order of start (the display refresher, the learner, the spam and
// virus dispatchers, intake, the queues, the daemon watcher, the job runner with every one-shot
// job, the daemons (ClamAV, then SpamAssassin), the timers, the log writer);
// a stop that fails is logged and the next one runs. Then, whatever the stops
// did, it saves the preferences, logs "APPLICATION SHUTDOWN", sets
// States::Quitting and writes out every queued log line. From its first step
// no daemon starts (States::ShutdownBegun) and no job either (the runner is
// closed). Messages still queued or in a scan stay as files in "Temp"; the
// next start hands them back to "Received Mail", where intake takes them in
// again.
//
// Failure policy: a missing prerequisite (data tree, mail server, ClamAV,
// SpamAssassin) is shown through the host and ends the start as Declined,
// after whatever had been started is stopped again. A step that throws stops
// what the start had started and lets the exception go on to the caller (the
// program's crash alert). Cancel() ends a start between two steps and cuts its
// waits short (its stop request, platform/stop.h); the caller then runs Stop().
// The cancel state is made with the pipeline and never reset: a Cancel() that
// comes before Start(), from any thread, ends that start before its first
// step. A pipeline runs one start to its end; making it clears the process's
// start and shutdown flags (States).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/runtime.h"

class DaemonWatcher;
class LearnReportThread;
class ProcessWaiting;
class SpamDispatchThread;
class VirusDispatchThread;

/// What the start-up steps ask of the program around them. Every method runs
/// on the starting thread and returns when done; the defaults do nothing.
class StartupHost {
 public:
  virtual ~StartupHost() = default;
  /// Shows or hides the console (step 5).
  virtual void ShowConsole(bool visible) { (void)visible; }
  /// Asks the administrator for the mail server's application; nullopt when
  /// the question was cancelled.
  virtual std::optional<std::filesystem::path> FindEIMSApp() { return std::nullopt; }
  /// Places the status window with its content's top left corner at left, top
  /// and shows it.
  virtual void PlaceStatusWindow(int32_t left, int32_t top) {
    (void)left;
    (void)top;
  }
  /// Shows a modal message and returns once the administrator dismissed it.
  virtual void Alert(const std::string& text) { (void)text; }
  /// Starts the display refresher (the last thread of the start).
  virtual void StartDisplayRefresher() {}
  /// Stops it (the first step of the shutdown); called on the stopping thread.
  virtual void StopDisplayRefresher() {}
};

namespace Setup {

/// The mail server's application as the colon path `PathToEIMS` holds it
/// ("Volume:folder:...:name", the first element a volume's name): the volume
/// stands for the root folder; a ':' inside a name stands for a '/'.
std::filesystem::path PathFromColonPath(const std::string& colonPath);
/// The colon path of an absolute path, with the volume name kRootVolume.
std::string ColonPathFromPath(const std::filesystem::path& path);
/// The volume name that stands for the root folder in a colon path.
inline constexpr const char* kRootVolume = "Macintosh HD";

/// Finds the mail server's application: `PathToEIMS` when it names a file,
/// else `fallback` when it names one, else the host's dialog until a file is
/// chosen. Rewrites `PathToEIMS`, sets the mail server's folders (made when
/// missing) and its version. False when the administrator cancelled (the host
/// has shown the message then) or the folders could not be made.
bool InitializeEIMSFolders(StartupHost& host, const std::filesystem::path& fallback);

/// The ten-second countdown in the status line. False when the calling
/// thread's work was asked to stop meanwhile (the start is being cancelled).
bool Startup_Delay();

/// The message shown when ClamAV or SpamAssassin is missing; "" when both are
/// installed. Sets Setup::ClamAVInstalled and, through find_spamassassin, the
/// SpamAssassin path, version and Setup::SpamAssassinInstalled; spamc must lie
/// beside the other SpamAssassin programs.
std::string CheckDependencies();

/// Hands every visible item of "Temp" back to "Received Mail" under its own
/// name, from the last item to the first, and deletes the hidden ones. An item
/// that cannot be moved stays in "Temp" (logged at level 1) for the next start.
/// A file whose move out of "Temp" the end of the process cut short (its fork
/// already in the destination, its data still here) is moved on to that
/// destination instead.
void CheckForStragglers();

/// The short version string of the mail server application: the text that
/// the length byte at offset 6 of its 'vers' resource (id 1) announces; ""
/// when the application has no such resource or it is too short.
std::string GetEIMSVersion(const std::filesystem::path& application);

/// Whether the file may be taken for the mail server's application: a regular
/// file whose resource fork holds the 'vers' resource id 1 that
/// GetEIMSVersion reads, or a program the program's user may execute (an ELF
/// image or a "#!" script; an execute bit alone makes no program).
bool IsApplicationFile(const std::filesystem::path& file);

}  // namespace Setup

/// What a start needs to know that the preferences do not hold.
struct PipelineOptions {
  /// The mail server's application file, taken when `PathToEIMS` names none
  /// (the program passes $QUORVANE_MAIL_SERVER).
  std::filesystem::path mailServerApplication;
  /// Whether the ten-second countdown runs (the program's start does).
  bool countdown = false;
  /// Called on the starting thread at each step of the start, by name, just
  /// before the start looks whether it was cancelled: "data tree",
  /// "preferences", "mail server", "status window", "countdown",
  /// "dependencies", "signatures", "ClamAV daemon", "SpamAssassin daemon",
  /// "lists", "workers".
  std::function<void(std::string_view step)> stepReached = nullptr;
};

/// How a start ended.
enum class StartOutcome {
  Running,    ///< every step ran; the pipeline runs
  Declined,   ///< a prerequisite is missing (the host showed why); nothing runs
  Cancelled,  ///< Cancel() ended the start; Stop() stops what it had started
};

/// The mail pipeline of one process: its daemons and its worker threads.
class Pipeline {
 public:
  Pipeline();
  /// Stop()s whatever runs.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Runs the start-up steps in order on the calling thread; `host` must
  /// outlive the pipeline's Stop() (it stops the display refresher). Declined leaves
  /// nothing running and sets `exitStatus` (0 for a missing prerequisite, 1 for
  /// a data tree that cannot be made). A step's exception propagates after
  /// everything the start had started is stopped. A running pipeline is left
  /// as it is.
  StartOutcome Start(const PipelineOptions& options, StartupHost& host, int* exitStatus = nullptr);
  /// Start without windows: "" when the pipeline runs, else the message that
  /// explains why it could not start (nothing runs then).
  std::string Start(const PipelineOptions& options);
  /// Asks a start under way, or one still to come, to end (from any thread):
  /// it stops between two steps, its waits end at once, and no daemon starts
  /// any more.
  void Cancel();
  /// The shutdown sequence; stops what a cancelled start had started too. Does
  /// nothing when nothing runs. Never throws: a stop that fails is logged and
  /// the next one runs; the preferences are saved and "APPLICATION SHUTDOWN"
  /// written whatever the stops did. False when a stop failed (or the save
  /// threw).
  bool Stop() noexcept;
  bool Running() const { return running_; }

 private:
  /// Stops what was started, in reverse order of start; false when a stop failed.
  bool StopStarted() noexcept;
  bool Cancelled() const { return cancel_.load(); }

  std::atomic<bool> cancel_{false};
  const std::stop_source startStop_;  ///< the start's stop request, made once
  bool running_ = false;
  bool started_ = false;       ///< something may need stopping
  bool prefsRead_ = false;     ///< the preferences are this start's (may be saved)
  Runtime runtime_;
  std::unique_ptr<StartupHost> quietHost_;  ///< the host of a start without windows
  std::unique_ptr<DaemonWatcher> watcher_;
  std::unique_ptr<ProcessWaiting> intake_;
  std::unique_ptr<VirusDispatchThread> virus_;
  std::unique_ptr<SpamDispatchThread> spam_;
  std::unique_ptr<LearnReportThread> learner_;
};
