// restart_thread.cpp - SpamAssassinRestartThread.
#include "spam/restart_thread.h"

#include <atomic>
#include <chrono>
#include <list>

#include "core/state.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"

namespace {

struct Running {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::list<Entry> threads;  // finished ones are joined at the next Run or JoinAll
};

Running& RunningThreads() {
  static auto* running = new Running;
  return *running;
}

/// Sleeps until no spam scan runs; false when the program shuts down first.
bool WaitForIdleScanners() {
  while (States::SpamScannersRunning.load() > 0) {
    if (!platform::GetClock().Sleep(std::chrono::milliseconds(250))) return false;
  }
  return true;
}

}  // namespace

void SpamAssassinRestartThread::Run() {
  auto self = shared_from_this();
  Running& running = RunningThreads();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(running.mutex);
  running.threads.remove_if([](Running::Entry& entry) {
    if (!entry.done->load()) return false;
    entry.thread.join();
    return true;
  });
  running.threads.push_back({platform::StartThread("SpamAssassin Restart Thread",
                                                   [self, done] {
                                                     struct Done {
                                                       std::atomic<bool>& flag;
                                                       ~Done() { flag = true; }
                                                     } mark{*done};
                                                     self->Event_Run();
                                                   }),
                             done});
}

void SpamAssassinRestartThread::Event_Run() {
  if (!RestartSpamd) {
    // The file is replaced whole; the daemon reads it only at its next reload.
    if (WaitForIdleScanners()) spamd::spamd_save_config(false);
    return;
  }
  while (WaitForIdleScanners()) {
    // Hold new scans back, then make sure none slipped in before the flag
    // was set: a scanner counts itself before it tests the flag.
    spamd::RestartInProgress restart;
    if (States::SpamScannersRunning.load() > 0) continue;
    spamd::spamd_save_config(true);
    return;
  }
}

void SpamAssassinRestartThread::Start(bool restartSpamd) {
  auto thread = std::make_shared<SpamAssassinRestartThread>();
  thread->RestartSpamd = restartSpamd;
  thread->Run();
}

void SpamAssassinRestartThread::JoinAll() {
  Running& running = RunningThreads();
  std::list<Running::Entry> threads;
  {
    std::lock_guard lock(running.mutex);
    threads.swap(running.threads);
  }
  for (auto& entry : threads) entry.thread.join();
}
