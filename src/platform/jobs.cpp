// jobs.cpp - the job runner.
#include "platform/jobs.h"

#include <utility>

#include "platform/thread.h"

namespace platform {
namespace {

// Never deleted, so it outlives static destruction.
std::mutex& InstalledMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
JobRunner* g_installed = nullptr;  // guarded by InstalledMutex()

}  // namespace

// ---- Job -----------------------------------------------------------------------

void Job::Wait() {
  std::unique_lock lock(mutex_);
  // The predicate returns at once for a job already done and ignores spurious wakeups.
  ended_.wait(lock, [this] { return done_; });
}

bool Job::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void Job::MarkDone() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  // done_ is set under the lock so a waiter cannot miss it; the notify comes after the unlock.
  ended_.notify_all();
}

// ---- JobRunner -------------------------------------------------------------------

JobRunner::~JobRunner() { Stop(); }

// A job marked done may still be finishing its thread, so join can wait briefly.
void JobRunner::ReapLocked() {
  jobs_.remove_if([](Entry& entry) {
    if (!entry.job->Done()) return false;
    entry.thread.join();
    return true;
  });
}

JobHandle JobRunner::Start(std::string name, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (!open_) return nullptr;
  // Keeps the list to jobs that have not been reaped yet, instead of letting ended ones pile up.
  ReapLocked();
  auto job = std::make_shared<Job>();
  std::thread thread = StartThread(
      std::move(name),
      [body = std::move(body), job] {
        struct Done {
          Job& job;
          // Runs even when body throws, so Wait and Done never hang on a failed job.
          ~Done() { job.MarkDone(); }
        } done{*job};
        body();
      },
      job->StopToken());
  // Added under the same lock Stop swaps the list under, so Stop either joins this job or the
  // runner was already closed.
  jobs_.push_back({std::move(thread), job});
  return job;
}

void JobRunner::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void JobRunner::Stop() {
  std::list<Entry> jobs;
  {
    // The lock is dropped before joining, so jobs that call Start or Running while ending do not
    // deadlock.
    std::lock_guard lock(mutex_);
    open_ = false;
    jobs.swap(jobs_);
  }
  // Every stop is requested before any join, so jobs wind down together.
  for (Entry& entry : jobs) entry.job->RequestStop();
  for (Entry& entry : jobs) entry.thread.join();
}

void JobRunner::JoinAll() {
  for (;;) {
    std::list<Entry> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    for (Entry& entry : jobs) entry.thread.join();  // a job may have started another
  }
}

int JobRunner::Running() const {
  std::lock_guard lock(mutex_);
  int running = 0;
  // Ended but not reaped entries count as 0.
  for (const Entry& entry : jobs_) running += entry.job->Done() ? 0 : 1;
  return running;
}

bool JobRunner::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// ---- The installed runner ----------------------------------------------------------

JobRunner* InstallJobRunner(JobRunner* runner) {
  std::lock_guard lock(InstalledMutex());
  return std::exchange(g_installed, runner);
}

JobHandle StartJob(std::string name, std::function<void()> body) {
  std::lock_guard lock(InstalledMutex());
  // Holding the lock keeps g_installed from changing while Start runs.
  return g_installed != nullptr ? g_installed->Start(std::move(name), std::move(body)) : nullptr;
}

void JoinJobs() {
  JobRunner* runner = nullptr;
  {
    std::lock_guard lock(InstalledMutex());
    // Copied so the lock is free while JoinAll waits; jobs calling StartJob would otherwise block.
    runner = g_installed;
  }
  if (runner != nullptr) runner->JoinAll();
}

}  // namespace platform
