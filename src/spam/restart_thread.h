// restart_thread.h - SpamAssassinRestartThread: rewrites SpamAssassin's
// configuration once no spam scan runs, and reloads the daemon when asked.
//
// The preferences window starts one when it closes and must not wait for it,
// so a started job keeps itself alive until its run ends.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

class SpamAssassinRestartThread : public std::enable_shared_from_this<SpamAssassinRestartThread> {
 public:
  /// Whether the daemon is reloaded after the rewrite.
  bool RestartSpamd = false;

  /// Starts Event_Run as a job of the running system; the instance lives
  /// until the run ends. Call it once per instance, which a std::shared_ptr
  /// must own.
  void Run();
  /// The run body: waits until States::SpamScannersRunning is 0, then
  /// spamd::spamd_save_config(RestartSpamd). With RestartSpamd the restart flag
  /// is set while no scan runs, so no scan starts until the reload is done.
  /// Gives up when the program shuts down meanwhile.
  void Event_Run();

  /// Makes an instance with RestartSpamd set and runs it.
  static void Start(bool restartSpamd);
};
