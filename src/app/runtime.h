// runtime.h - the owner of what the running system has started.
//
// Each part of the running system that the start-up brings up (the timers, the
// job runner, the daemons, the log writer, the queues, each long-lived thread,
// the display refresher) is recorded here with its stop, in the order it was
// started. StopAll() runs the stops in the reverse order, each once, so
// whatever started later, and may use what started earlier, is gone first.
// The runtime also holds the job runner: every one-shot job of the program
// runs on it (platform::StartJob), and it refuses work while it is closed.
//
// Not recorded here: the thread that runs the start and the stop (it is the
// one that calls StopAll) and the shutdown watchdog (it watches StopAll, so it
// must outlive it); the App starts and ends both around the pipeline.
//
// Failure policy: a stop that throws is logged at level 1 ("ERROR: Stopping
// <what> failed: <error>") and the next stop runs; nothing is thrown out of
// StopAll() or the destructor.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/jobs.h"

class Runtime {
 public:
  /// Installs the job runner (closed until the start opens it).
  Runtime() = default;
  /// StopAll(); then the runner installed before comes back.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Records that `what` was started, and how it stops.
  void Started(std::string what, std::function<void()> stop);
  /// Stops everything recorded, in reverse order of start, each once; the
  /// record is empty afterwards. A stop that throws is logged and the next
  /// one runs. True when every stop ended without an error.
  bool StopAll() noexcept;

  /// Opens the runner of one-shot work and records its stop.
  void OpenJobs();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::function<void()>>> started_;
  platform::InstalledJobRunner jobs_{false};
};
