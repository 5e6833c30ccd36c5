// daemon_watcher.cpp - DaemonWatcher.
#include "app/daemon_watcher.h"

#include "platform/stop.h"
#include "spam/spamd.h"
#include "virus/clamd.h"

DaemonWatcher::DaemonWatcher(bool spamAssassin)
    : spamAssassin_(spamAssassin), thread_("Daemon watcher", [this] { Watch(); }, [this] { wake_.Resume(); }) {}

DaemonWatcher::~DaemonWatcher() { Stop(); }

void DaemonWatcher::Run() { thread_.Run(); }

void DaemonWatcher::Stop() { thread_.Stop(); }

void DaemonWatcher::Watch() {
  // The pause is real time whatever clock the program runs on: each look is
  // cheap, and a clock whose sleeps return at once would make this spin.
  while (!platform::Stopping()) {
    clamd::WatchDaemon();
    if (spamAssassin_) spamd::WatchDaemon();
    wake_.SuspendFor(kWatchInterval);
  }
}
