// state.h - process-wide state: queues, wake signals, flags, counters, folders.
//
// Everything here lives for the whole process and is shared between threads:
// flags and counters are atomics, the queues and texts sit behind their own
// locks, the folder locations are set at start-up and read under a lock.
//
// The data tree "Quorvane Files" lies in $QUORVANE_HOME when that is set, else
// in the folder of the executable; Setup::InitializeFolderTree lays it out at
// every start and empties its ".tempfolder".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/preferences.h"
#include "core/status.h"
#include "platform/wake.h"

class Message;  // the record of one message in flight (intake/message.h)

/// A first-in, first-out queue of messages, safe between threads.
class MessageQueue {
 public:
  /// Appends at the end.
  void Append(std::shared_ptr<Message> message);
  /// Removes and returns the first message; nullptr when the queue is empty.
  std::shared_ptr<Message> TakeFirst();
  size_t Size() const;
  bool Empty() const;
  /// Drops every message (tests only).
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Message>> items_;
};

/// A text shared between threads.
class SharedText {
 public:
  std::string Get() const;
  void Set(std::string text);

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

/// A repeating timer's settings: period, enabled state and action. The
/// program's event loop drives it (runs Fire() on the main thread each period
/// while it is enabled, counting from when it was enabled); tests call Fire().
class Trigger {
 public:
  explicit Trigger(std::chrono::milliseconds period) : period_(period) {}
  std::chrono::milliseconds Period() const { return period_; }
  bool Enabled() const { return enabled_.load(); }
  /// Switches the timer on or off and tells the listener when that changes.
  void SetEnabled(bool enabled);
  /// The action run by Fire(); wired at start-up by the subsystem that owns it.
  void SetAction(std::function<void()> action);
  /// Called with the new state whenever SetEnabled changes it; the event loop
  /// uses it to start or stop its real timer.
  void SetListener(std::function<void(bool)> listener);
  /// Runs the action when the timer is enabled.
  void Fire();

 private:
  const std::chrono::milliseconds period_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::function<void()> action_;
  std::function<void(bool)> listener_;
};

// Shared objects below are made once and never destroyed (a reference to a
// heap object), so threads still running while the process exits never meet
// a destroyed lock.

namespace Vars {

/// Messages waiting for a virus scan (taken by the virus dispatcher).
inline MessageQueue& VirusQueue = *new MessageQueue;
/// Messages waiting for a spam scan (taken by the spam dispatcher).
inline MessageQueue& SpamQueue = *new MessageQueue;

/// Wake signal of the virus dispatcher: producers Resume() it after appending
/// to VirusQueue; the dispatcher Suspend()s on it when the queue is empty.
inline platform::WakeSignal& VirusScanner = *new platform::WakeSignal;
/// Wake signal of the spam dispatcher (SpamQueue's consumer).
inline platform::WakeSignal& SpamScanner = *new platform::WakeSignal;
/// Wake signal of the learning thread, resumed when files wait to be learned.
inline platform::WakeSignal& LearnerReporter = *new platform::WakeSignal;

/// The mail server application's short version.
inline SharedText& EIMSVersion = *new SharedText;
/// Folder holding SpamAssassin's programs, ending in "/".
inline SharedText& SpamAssassinPath = *new SharedText;
/// The SpamAssassin version word.
inline SharedText& SpamAssassinVersion = *new SharedText;

}  // namespace Vars

namespace States {

inline std::atomic<bool> Starting{false};
inline std::atomic<bool> Quitting{false};
/// From the moment the shutdown begins (or a start is cancelled) until the
/// next start: no daemon is started or restarted meanwhile.
inline std::atomic<bool> ShutdownBegun{false};
/// Whether a daemon may be started or restarted now: not once the shutdown
/// has begun or the calling thread's work was asked to stop.
bool DaemonMayStart();
inline std::atomic<bool> WinnowUpdateInProgress{false};
inline std::atomic<bool> SARestartInProgress{false};
inline std::atomic<bool> BayesMaintenanceInProgress{false};
/// Spam workers inside a scan.
inline std::atomic<int32_t> SpamScannersRunning{0};
/// Hourly update runs left before the next automatic signature update.
inline std::atomic<int32_t> NextDATUpdate{0};
inline std::atomic<int32_t> SpamdRestartAttempts{0};
inline SharedText& SpamScannerStatus = *new SharedText;

}  // namespace States

namespace Counts {

// Totals since the last start or reset, and the two queue gauges
// (VirusQueuedTotal, SpamQueuedTotal) that ResetCounts leaves alone.
inline std::atomic<int32_t> ReceivedTotal{0};
inline std::atomic<int32_t> SkippedTotal{0};
inline std::atomic<int32_t> DeliveredTotal{0};
inline std::atomic<int32_t> VirusQueuedTotal{0};
inline std::atomic<int32_t> VirusScannedTotal{0};
inline std::atomic<int32_t> VirusSkippedTotal{0};
inline std::atomic<int32_t> InfectedTotal{0};
inline std::atomic<int32_t> SuspiciousTotal{0};
inline std::atomic<int32_t> SpamQueuedTotal{0};
inline std::atomic<int32_t> SpamScannedTotal{0};
inline std::atomic<int32_t> SpamTotal{0};
inline std::atomic<int32_t> SpamSkippedTotal{0};
inline std::atomic<int32_t> SpamTrapsTriggered{0};

/// Sets every counter to 0.
void InitializeCounts();
/// Sets every total to 0; the two queue gauges keep their values.
void ResetCounts();
/// Every counter and both percentages as the status window shows them; the
/// window's display refresher takes them once a second, each counter read
/// atomically.
CounterTexts CurrentTexts();
/// part / whole as a percentage to the tenth: "25%", "12.5%", ".5%", "100%";
/// "0%" when whole is not above 0 or the share rounds to 0.
std::string FormatPercent(int32_t part, int32_t whole);

}  // namespace Counts

namespace Folders {

/// Name of the data tree's root folder.
inline constexpr const char* kDataRootName = "Quorvane Files";
/// Environment setting naming the folder that holds the data tree.
inline constexpr const char* kHomeVariable = "QUORVANE_HOME";

/// The folder that holds the data tree: $QUORVANE_HOME, else the executable's.
std::filesystem::path HomeFolder();

// The data tree (valid after Setup::InitializeFolderTree).
std::filesystem::path ApplicationDocsFolder();  ///< R = "Quorvane Files"
std::filesystem::path QVTempFolder();           ///< R/Temp: messages in flight
std::filesystem::path WorkingFolder();          ///< R/.tempfolder: scratch, emptied at start
std::filesystem::path QVMailFolder();           ///< R/Mail
std::filesystem::path SupportFolder();          ///< R/Support: preferences file
std::filesystem::path ListsFolder();            ///< R/Lists
std::filesystem::path SAFolder();               ///< R/SpamAssassin
std::filesystem::path RulesFolder();            ///< R/SpamAssassin/Rules
std::filesystem::path BayesFolder();            ///< R/SpamAssassin/Bayes
std::filesystem::path LearnSpamFolder();        ///< R/SpamAssassin/LearnSpam
std::filesystem::path LearnSpamCache();         ///< R/SpamAssassin/.spamcache
std::filesystem::path LearnHamCache();          ///< R/SpamAssassin/.hamcache
std::filesystem::path LearnHamFolder();         ///< R/SpamAssassin/LearnHam
std::filesystem::path QuarantinedFolder();      ///< R/Mail/Quarantined
std::filesystem::path SuspiciousFolder();       ///< R/Mail/Suspicious
std::filesystem::path ArchivedMailFolder();     ///< R/Mail/Archived
std::filesystem::path CorruptedMailFolder();    ///< R/Mail/Corrupted
std::filesystem::path SpamArchiveFolder();      ///< R/Mail/Spam
std::filesystem::path LogsFolder();             ///< R/Logs
std::filesystem::path TemplatesFolder();        ///< R/Templates

// The mail server's places (valid after SetMailServer).
std::filesystem::path EIMSApp();             ///< the mail server application file
std::filesystem::path EIMSFolder();          ///< the folder that holds it
std::filesystem::path MailFolder();          ///< EIMSFolder/"Mail Folder"
std::filesystem::path QVIncomingFolder();    ///< MailFolder/"Received Mail"
std::filesystem::path IncomingMailFolder();  ///< MailFolder/"Incoming Mail"

/// Sets the mail server's places from the path of its application file and
/// creates "Mail Folder", "Received Mail" and "Incoming Mail" when missing, in
/// that order. Returns whether all three exist afterwards.
bool SetMailServer(const std::filesystem::path& application);

}  // namespace Folders

namespace Setup {

/// The hourly update timer (signature-update countdown, Bayes sync).
inline Trigger& UpdateTrigger = *new Trigger(std::chrono::milliseconds(3600000));
/// The daily maintenance timer.
inline Trigger& MaintenanceTrigger = *new Trigger(std::chrono::milliseconds(86400000));
/// The one-minute Winnow download timer.
inline Trigger& WinnowTrigger = *new Trigger(std::chrono::milliseconds(60000));

inline std::atomic<bool> SpamAssassinInstalled{false};
inline std::atomic<bool> ClamAVInstalled{false};

/// Resolves every folder of the data tree from Folders::HomeFolder() and
/// creates the missing ones, parents first; an existing folder keeps its
/// contents, except ".tempfolder", which is removed whole and made afresh.
/// Returns the folders that could not be made (empty on success); it does not
/// log, since it runs before the preferences are read.
std::vector<std::filesystem::path> InitializeFolderTree();

}  // namespace Setup
