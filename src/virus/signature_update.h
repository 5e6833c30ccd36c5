// signature_update.h - ClamAV signature updates with freshclam: at start-up, on
// the administrator's command and on the hourly countdown.
//
// freshclam runs with a configuration derived from the system's freshclam.conf
// ($QUORVANE_FRESHCLAM_CONF, else /usr/local/brevMoor/etc/freshclam.conf, else
// /etc/clamav/freshclam.conf), so the proxy lines kept there still apply, with
// the signature folder of clamd::SignatureFolder(), the owner of that folder as
// DatabaseOwner and our own clamd.conf to notify. freshclam starts as the
// program's user (root drops to DatabaseOwner only inside freshclam), so its
// configuration and the clamd.conf it reads are written into the data tree's
// "ClamAV" folder, which only the program's user may change, readable by that
// user only (a proxy password may be in it); never into the daemon's folder.
//
// One update runs at a time. A start-up or scheduled run first tests that the
// mirror (or the proxy) can be reached and is skipped without a trace when it
// cannot; a run the administrator commands always runs freshclam. The status
// line shows the update until the run ends, and a failure's reason after it. The
// database versions come from freshclam's summary lines; the version text
// ("main/daily") is logged, shown in the status window and, for a new
// database, mailed when `notify_virus_updates` is on.
//
// Failure policy: a run that times out, cannot start freshclam or ends with a
// non-zero exit status is logged at level 1 (with freshclam's reason where it
// printed one, also shown in the status line) and keeps the version text shown
// before; output without both summary lines is logged as "not synchronized".
// Nothing is retried before the next scheduled or commanded run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

/// The databases' state as freshclam's summary lines give it.
struct FreshclamSummary {
  std::string mainStatus;   ///< "updated", "is up to date", ... ("" without a line)
  std::string mainVersion;  ///< the digits printed ("" without a line or digits)
  std::string dailyStatus;
  std::string dailyVersion;

  /// Both versions were printed.
  bool Synchronized() const { return !mainVersion.empty() && !dailyVersion.empty(); }
  /// A database was updated (either status is not an up-to-date one).
  bool NewDatabase() const;
  /// "main/daily"
  std::string VersionText() const { return mainVersion + "/" + dailyVersion; }
};

/// One signature update.
class UpdateFreshClam {
 public:
  /// Time limit of a freshclam run (18000 ticks).
  static constexpr std::chrono::seconds kTimeLimit{300};
  /// Wait step of a background run and of the start-up run.
  static constexpr std::chrono::milliseconds kBackgroundStep{500};
  static constexpr std::chrono::milliseconds kStartupStep{1000};
  /// The mirror looked at when the configuration names none.
  static constexpr const char* kDefaultMirror = "database.clamav.net";

  /// Starts a background run as a job and returns at once; `commanded` for
  /// the administrator's command (no reachability test). False when an
  /// update is already running (logged at level 2) or the program is starting
  /// or stopping.
  static bool Run(bool commanded = false);
  /// Whether an update is running.
  static bool InProgress();
  /// Ends a background run at once (freshclam is killed) and waits for it.
  static void Stop();

  /// One whole run on the calling thread; `startupRun` selects the start-up
  /// wait step with its status-window redraws. Returns false when another
  /// update was running.
  static bool Event_Run(bool startupRun);

  /// Reports freshclam's output: the versions, or "not synchronized".
  static void parse_freshclam_result(std::string_view output);
  /// Logs and shows the outcome; an empty version text keeps the one shown.
  static void restoreApplication(bool newDatabase, const std::string& version);
};

/// Finds the summary lines of the main and the daily database.
FreshclamSummary ParseFreshclamOutput(std::string_view output);

/// The freshclam.conf the updater's configuration is derived from ("" when
/// none exists).
std::filesystem::path SystemFreshclamConfig();
/// The updater's configuration: the system's text with the signature folder,
/// its owner, the clamd.conf to notify and no log file or pid file of its own.
std::string FreshclamConfigText(std::string_view systemText, const std::filesystem::path& signatureFolder,
                                const std::string& owner, const std::filesystem::path& clamdConfig);
/// Where the updater's configuration is written: ClamAV/freshclam.conf, the program's own.
std::filesystem::path FreshclamConfigPath();
/// The host whose reachability decides whether a run goes on: the proxy when
/// one is set, else the first private mirror, else the first mirror.
std::string MirrorHost(std::string_view configText);
/// Whether the host's name resolves and a route leads to one of its addresses
/// (nothing is sent).
bool NetworkReachable(const std::string& host);

/// The hourly countdown to the next scheduled update.
namespace UpdateDispatcher {
/// Lowers States::NextDATUpdate; when it falls below 1, starts a run (when
/// `AutoUpdate` is "On") and resets it to `update_interval_dat`. Returns
/// whether a run was started.
bool Event_Run();
}  // namespace UpdateDispatcher

/// The hourly timer's action.
namespace UpdateTimer {
/// The countdown, then the Bayes synchronisation when `Spam_Scanning` is "On".
void Event_Action();
/// Makes Event_Action the action of Setup::UpdateTrigger.
void Attach();
}  // namespace UpdateTimer

namespace clamd {
/// The start-up update, run on the calling thread.
void initial_freshclam();
}  // namespace clamd
