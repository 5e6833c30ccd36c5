// daemon_watcher.h - the thread that notices when a daemon of the program ends.
//
// Every kWatchInterval it asks the ClamAV and SpamAssassin modules to look at
// the daemon each has started (clamd::WatchDaemon, spamd::WatchDaemon): one
// that has ended while nothing of the program stopped it is logged at level 1
// and shown "(Down)" at once, and its recovery brings it back; nothing waits
// for the next message to find it gone. A look costs a poll of the daemon
// child, no process run.
#pragma once

#include <chrono>

#include "platform/thread.h"
#include "platform/wake.h"

class DaemonWatcher {
 public:
  static constexpr std::chrono::seconds kWatchInterval{1};

  /// `spamAssassin`: whether the SpamAssassin daemon is watched too.
  explicit DaemonWatcher(bool spamAssassin);
  /// Stop().
  ~DaemonWatcher();
  DaemonWatcher(const DaemonWatcher&) = delete;
  DaemonWatcher& operator=(const DaemonWatcher&) = delete;

  /// Starts the watching thread.
  void Run();
  /// Ends it and waits for it.
  void Stop();

 private:
  void Watch();

  bool spamAssassin_;
  platform::WakeSignal wake_;
  platform::FunctionThread thread_;
};
