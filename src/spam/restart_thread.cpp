// restart_thread.cpp - SpamAssassinRestartThread.
#include "spam/restart_thread.h"

#include <chrono>

#include "core/state.h"
#include "platform/clock.h"
#include "platform/jobs.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"

namespace {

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
  platform::StartJob("SpamAssassin Restart Thread", [self] { self->Event_Run(); });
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
