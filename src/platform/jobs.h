// jobs.h - the runner of one-shot work: downloads, version checks,
// maintenance, rule and signature updates, restarts, the work of menu
// commands and timers.
//
// Each job runs on a thread of its own (platform::StartThread, so nothing it
// throws ends the program) with a stop request of its own (platform/stop.h),
// and the runner knows every job until it has ended. The running system owns
// one runner and installs it; StartJob hands work to it from anywhere. A
// closed runner (before the start, after the stop began) refuses new work:
// StartJob then returns nullptr and nothing runs. Stop() asks every job to stop
// and waits for all of them: a job honours its stop request promptly (its
// sleeps end, its transfers are cancelled, its children are killed).
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace platform {

/// One job: its stop request and its end.
class Job {
 public:
  /// Asks the job to stop; returns at once.
  void RequestStop() { stop_.request_stop(); }
  /// Waits until the job's body has returned.
  void Wait();
  bool Done() const;
  std::stop_token StopToken() const { return stop_.get_token(); }

 private:
  friend class JobRunner;
  void MarkDone();

  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

using JobHandle = std::shared_ptr<Job>;

class JobRunner {
 public:
  /// A runner that is open, unless `open` is false.
  explicit JobRunner(bool open = true) : open_(open) {}
  /// Stop().
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  /// Runs `body` on a thread of its own and returns at once; `name` names it in
  /// error reports. nullptr, and nothing runs, while the runner is closed.
  JobHandle Start(std::string name, std::function<void()> body);
  /// Accepts jobs (again).
  void Open();
  /// Refuses new jobs, asks every job to stop and waits until all have ended.
  void Stop();
  /// Waits until every job has ended, without asking them to stop.
  void JoinAll();
  /// Jobs started and not yet ended.
  int Running() const;
  bool IsOpen() const;

 private:
  struct Entry {
    std::thread thread;
    JobHandle job;
  };
  /// Joins the entries whose jobs have ended; the lock is held.
  void ReapLocked();

  mutable std::mutex mutex_;
  bool open_;
  std::list<Entry> jobs_;
};

/// Makes `runner` the one StartJob uses (nullptr: none; StartJob then
/// refuses); returns the one installed before.
JobRunner* InstallJobRunner(JobRunner* runner);

/// A runner that is the installed one while it lives; the one installed
/// before comes back when it goes, after its jobs have stopped.
class InstalledJobRunner : public JobRunner {
 public:
  explicit InstalledJobRunner(bool open = true) : JobRunner(open), previous_(InstallJobRunner(this)) {}
  ~InstalledJobRunner() {
    Stop();
    InstallJobRunner(previous_);
  }

 private:
  JobRunner* previous_;
};
/// Starts one-shot work on the installed runner; nullptr when none is
/// installed or it is closed (the program is starting or stopping).
JobHandle StartJob(std::string name, std::function<void()> body);
/// Waits until every job of the installed runner has ended (tests).
void JoinJobs();

}  // namespace platform
