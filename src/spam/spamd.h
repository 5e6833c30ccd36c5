// spamd.h - the SpamAssassin installation and the program's own spamd.
//
// Finds SpamAssassin's programs, reports their version, and starts, probes,
// reloads and stops a private SpamAssassin daemon: its socket, pid file and log
// live in the folder "spamd" of the data tree's SpamAssassin folder, never in a
// shared place. The daemon is the program's own child, in the foreground, and
// ends with the program (also when the program is killed); only it (and its
// "spamd child" processes) counts as the daemon. The pid file names a process
// that is signalled only when an earlier run of the program left it running
// (its command line names this pid file); nothing else that happens to carry
// "spamd" in its command line is probed, signalled or stopped.
//
// When the program runs as root, spamd and every SpamAssassin program that
// touches the Bayes folder run as an unprivileged user ($QUORVANE_SPAMD_USER,
// else "debian-spamd" when it exists, else "nobody") who owns the Bayes folder
// and the daemon's folder, and may pass through the data tree to them and
// read the rules folder; nothing more of the data tree is open to it. What
// lies in the folders that user owns is outside input to root: the pid file
// is read only when it is a regular file of at most kMaxPidFileBytes, a lock
// file only in part, and a link, FIFO or other item where the pid file or the
// log belongs is logged at level 1 and removed, never followed or waited on.
//
// Failure policy: nothing is returned as an error. A step that fails is logged
// (a daemon that does not come up or cannot be stopped at level 1) and the
// sequence carries on; the spam scanners find a missing daemon and restart it,
// backing off while the restarts fail. A start whose launcher failed, or whose
// daemon died while loading, ends at once.
// Starts, restarts and reloads run one at a time; while a restart or reload
// runs, States::SARestartInProgress is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/trees.h"

namespace spamd {

/// Environment settings naming a folder that holds spamd, and one that holds
/// the other SpamAssassin programs; each stands for the other when only one is
/// set. When set, they are looked at instead of the install folders.
inline constexpr const char* kSbinVariable = "QUORVANE_SPAMASSASSIN_SBIN";
inline constexpr const char* kBinVariable = "QUORVANE_SPAMASSASSIN_BIN";
/// Environment setting naming the user that SpamAssassin runs as under root.
inline constexpr const char* kUserVariable = "QUORVANE_SPAMD_USER";
/// Environment setting naming a folder that holds SpamAssassin's rules in
/// place of the installation's: sa-update installs its updates there and
/// spamd, once it holds a rules file, reads its rules from there alone. For
/// tests, which must never update the system's rules; unset, sa-update writes
/// where SpamAssassin reads its rules by default.
inline constexpr const char* kRulesUpdateVariable = "QUORVANE_SA_UPDATE_DIR";
/// The user taken when the setting is unset or empty: Debian's SpamAssassin
/// user when it exists, else kDefaultUser.
inline constexpr const char* kDebianUser = "debian-spamd";
inline constexpr const char* kDefaultUser = "nobody";

/// Restarts that a start may make in a row while a stop leaves the daemon
/// running, before it gives up.
inline constexpr int kMaxRestartAttempts = 3;
/// How long a start or reload waits for the daemon to answer.
inline constexpr std::chrono::seconds kAnswerTimeout{60};
/// How long one probe waits for the daemon's answer: a busy daemon (its
/// children still starting, a loaded machine) answers late, not never.
inline constexpr std::chrono::seconds kAnswerProbeTimeout{10};
/// The pause before a scanner's restart of a missing daemon, after restarts
/// made in a row: kRestartBackoff after the first, doubled after each further
/// one, at most kMaxRestartBackoff. Restarts for the daemon's socket
/// (RestartForSocket) back off alike, counted apart.
inline constexpr std::chrono::seconds kRestartBackoff{10};
inline constexpr std::chrono::seconds kMaxRestartBackoff{600};
/// How long a stop waits for the daemon to end after SIGTERM, and again after
/// SIGKILL.
inline constexpr std::chrono::seconds kStopTimeout{10};
/// The longest pid file read.
inline constexpr size_t kMaxPidFileBytes = 64;

// ---- Installation ----------------------------------------------------------

/// Where a SpamAssassin installation may lie: the folder holding spamd and the
/// folder holding the other programs (spamc, spamassassin, sa-learn, ...).
struct Location {
  std::filesystem::path daemonFolder;
  std::filesystem::path toolsFolder;
};

/// The places looked at, in order: the folders of the environment settings,
/// /usr/local/bin, /usr/bin, then Debian's split of /usr/sbin (spamd) and
/// /usr/bin (the rest).
std::vector<Location> DefaultLocations();

/// Finds spamd in the first of DefaultLocations() that holds it; sets
/// Vars::SpamAssassinPath (the tools folder + "/"), Vars::SpamAssassinVersion
/// (from "spamd -V") and Setup::SpamAssassinInstalled, and logs (3) the path.
void find_spamassassin();
/// find_spamassassin over the given places.
void find_spamassassin_in(const std::vector<Location>& locations);
/// The spamd program found by find_spamassassin ("" before).
std::string SpamdProgram();

/// The installed version, from "spamassassin -V" (e.g. "4.0.1"); "" when the
/// command prints nothing.
std::string spamassassin_version();
/// The version word of a "-V" output: the second blank-separated field of the
/// first line once its first " version " is a blank ("" for no output).
std::string VersionFromOutput(const std::string& output);
/// The text after the first " version " up to the line end ("" without one).
std::string ServerVersionFromOutput(const std::string& output);

// ---- The daemon's places and user -----------------------------------------

/// The daemon's private folder: Folders::SAFolder()/"spamd".
std::filesystem::path DaemonFolder();
/// The daemon's Unix socket in DaemonFolder(); spamc connects here (-U).
std::filesystem::path SocketPath();
/// The daemon's pid file in DaemonFolder().
std::filesystem::path PidFilePath();
/// The argument that names PidFilePath() on the daemon's command line; a
/// spamd of this data tree is known by it.
std::string PidFileArgument();
/// The daemon's own log file in DaemonFolder().
std::filesystem::path DaemonLogPath();

/// Rotates the daemon's log: renames it to "spamd-<date>.log" beside it, has a
/// running daemon reload (so it opens a fresh log) and gzips the old one as
/// the SpamAssassin user (of a longer log, its newest
/// rules_tool::kMaxCompressedBytes).
/// Failures are logged at level 1; the log then stays as it is.
void RotateLog(const std::string& date);
/// Runs RotateLog(date) as a job of its own and returns at once: what it
/// waits on (the daemon's reload, the compression) belongs to the
/// SpamAssassin user, who may stop it. Logged at level 2 when no job can be
/// started (the program is stopping).
void StartLogRotation(const std::string& date);

/// The folder that $QUORVANE_SA_UPDATE_DIR names; nullopt when unset, and
/// sa-update then writes where SpamAssassin reads its rules by default.
std::optional<std::filesystem::path> RulesUpdateFolder();
/// The arguments that make spamd read its rules from RulesUpdateFolder()
/// ("--configpath=...") once it holds a rules file ("*.cf"); none otherwise.
std::vector<std::string> RulesPathArguments();

/// Where installed rule updates live: RulesUpdateFolder() when set, else
/// SpamAssassin's own update folder (sa-update's default "--updatedir", e.g.
/// /var/lib/spamassassin/4.000001, asked of sa-update once); nullopt when
/// neither is known.
std::optional<std::filesystem::path> UpdateTarget();
/// Removes an update folder that holds folders but no rules file at all (what
/// an interrupted or failed sa-update once left behind, and which makes every
/// spamd of the machine refuse to start); logs (1) the removal. Returns
/// whether it removed one.
bool RemoveEmptyUpdateFolder(const std::filesystem::path& folder);

/// The SpamBox caption: "SpamAssassin " + version + " (" + `Spam_Scanning` +
/// ")", with "(Down)" in place of "(On)" while the last start or
/// reload left no daemon that answers.
std::string SpamAssassinCaption(const std::string& version);
/// Whether the last start, reload or recovery left a daemon that answers.
bool DaemonAnswering();

/// The user SpamAssassin runs as when the program runs as root.
std::string SpamAssassinUser();
/// quorvane-rules, the file work of a rule update in SpamAssassin's trees,
/// where the user of `options` can run it: found beside the program (only
/// there); as root a root-owned copy in the SpamAssassin folder.
/// nullopt with the reason in `problem` when it is missing.
std::optional<std::filesystem::path> RulesToolFor(const platform::ProcessOptions& options, std::string& problem);
/// Logs (1) each item a hand-over to SpamAssassinUser() left as it was, and
/// each it could not change with the reason; false when there was one.
bool HandedOver(const platform::HandOver& result);
/// Options that run a SpamAssassin program as SpamAssassinUser() when the
/// program runs as root (no change otherwise), having let that user into the
/// data tree (LetSpamAssassinUserIn), with an environment of its own built
/// from the allow-list (platform::AllowListedEnvironment: the daemon's folder
/// as HOME and TMPDIR, or /tmp as TMPDIR; the proxy settings only when the
/// program `downloads`, as sa-update does). Every program that touches the
/// Bayes folder (spamd, sa-learn, spamassassin, spamc -L) runs with them.
platform::ProcessOptions SpamAssassinUserOptions(bool downloads = false);
/// When running as root, lets SpamAssassinUser() pass through the data tree's
/// root and SpamAssassin folder and read the rules folder (access-list
/// entries for that user alone). False when that failed (logged at level 1).
/// Every run of a SpamAssassin program as that user needs it.
bool LetSpamAssassinUserIn();
/// Lets SpamAssassinUser() list and read the folder (as the rules folder);
/// true when not running as root.
bool LetSpamAssassinUserRead(const std::filesystem::path& folder);
/// When running as root, lets SpamAssassinUser() through the data tree's root
/// and SpamAssassin folder, and read the rules folder, and gives it the Bayes
/// folder and everything in it. False when that failed (logged at level 1).
bool PrepareBayesFolder();

/// Removes the lock files "bayes.lock*" and "autowhitelist.lock*" of the Bayes
/// folder that no live process of this host holds; logs (3) each removal.
void RemoveStaleLocks();
/// The process id that a SpamAssassin lock file's content names
/// ("host.pid" on its first line); nullopt when it names none.
std::optional<pid_t> LockHolder(const std::string& content);

// ---- Probe -----------------------------------------------------------------

/// The process id of the daemon child while it runs; 0 otherwise.
int32_t spamd_IsRunning();
/// Whether the program's spamd runs.
bool spamd_status();
/// The daemon's socket, opened by descriptor from the daemon's folder and
/// taken only when it is a socket of the daemon's user: nothing of the
/// program ever connects to SocketPath() by its name, only to the descriptor's
/// path (platform::DescriptorPath). Anything else there (a link, a socket of
/// another user, a FIFO, ...) is never connected and is logged (1) once, until
/// the daemon's own socket is there again; a missing socket is not logged.
platform::CheckedSocket OpenSocket();
/// Whether the daemon answers a PING on its socket (OpenSocket), within
/// kAnswerProbeTimeout.
bool spamd_answers();
/// Whether it answers within `limit` of the process clock (a wait caps its
/// probe by its time left); the probe also ends when the calling thread's
/// work is asked to stop, and after `limit` of socket time whatever the
/// process clock does.
bool spamd_answers(std::chrono::milliseconds limit);
/// The living "spamd child" processes of the daemon `pid`.
std::vector<pid_t> DaemonChildren(pid_t pid);
/// Kills the daemon child and its process group at once and without taking
/// any lock: for a program that ends on an error.
void KillDaemonNow();

// ---- Control ---------------------------------------------------------------

/// Starts the daemon and waits until it answers; when one already runs,
/// restarts it instead (at most kMaxRestartAttempts times in a row). A daemon
/// an earlier run left running is stopped first.
void spamd_start();
/// Stops the daemon: SIGTERM, then SIGKILL to it and its children when it has
/// not ended in time; returns once it has ended or the waits ran out.
void spamd_stop();
/// Stops a running daemon and starts a new one, with the restart flag held.
void spamd_restart();
/// Has the daemon reload its configuration (SIGHUP) and waits until the new
/// daemon answers; starts one when none runs, and stops and starts it afresh
/// when the reloaded one does not answer. Holds the restart flag. A daemon
/// that still does not answer is logged (1) and shown in the status window
/// ("SpamAssassin is not answering") and in the SpamBox caption.
void spamd_softrestart();

/// The pause after `attempts` restarts in a row before the next (0 for none).
std::chrono::seconds RestartBackoff(int32_t attempts);
/// Called by a spam scanner that finds no daemon: soft-restarts it unless a
/// restart runs or the back-off after States::SpamdRestartAttempts restarts in
/// a row has not passed since the last; counts the restart. A scanner that
/// finds the daemon running sets the count back to 0. Returns whether it
/// restarted.
bool spamd_recover();

/// Called by a spam scanner that found no socket of the daemon's at its place
/// (OpenSocket), or one that refuses the connection (ConnectionRefused),
/// while the daemon runs: restarts the daemon, whose start removes what
/// stands there and makes the socket anew, unless a restart or reload is
/// under way or the socket takes connections again; logs `alert` (1) when it
/// is not empty, then (2) why. Such restarts made in a row, none of which
/// left a daemon that answers, back off as the recovery's do
/// (RestartBackoff); one is not made (a line (3) says so) before its pause
/// has passed since the last. Returns whether it restarted.
bool RestartForSocket(const std::string& reason, const std::string& alert = "");

/// After a spamc run through `socket` (OpenSocket) that failed: whether a
/// connection to it is refused, as when the daemon's user bound a socket of
/// its own at its place and left it without a listener
/// (Supervision::ConnectionRefused). That is the daemon's outage as much as a
/// wrong item there: a running daemon is restarted (RestartForSocket), with
/// one line (1) that names the socket. A socket whose queue stays full (a
/// busy daemon), or a connect that failed on this side, is not refused.
bool ConnectionRefused(const platform::CheckedSocket& socket);

/// Called about once a second by the daemon watcher: when the daemon that
/// the program started has ended and no start, stop or reload of ours is
/// under way, logs (1) "The SpamAssassin daemon stopped (signal N)" and shows
/// "(Down)" at once, then has spamd_recover bring it back in a job of its
/// own, after the back-off. Nothing after a stop (spamd_stop) or once the
/// shutdown has begun.
void WatchDaemon();

/// Holds States::SARestartInProgress set while at least one owning instance
/// lives (instances nest: the flag clears when the last one ends).
class RestartInProgress {
 public:
  /// Sets the flag (or joins the restart that holds it).
  RestartInProgress();
  /// Sets the flag only when it is clear; owns() says whether it did.
  explicit RestartInProgress(std::try_to_lock_t);
  ~RestartInProgress();
  RestartInProgress(const RestartInProgress&) = delete;
  RestartInProgress& operator=(const RestartInProgress&) = delete;
  bool owns() const { return owns_; }

 private:
  bool owns_ = false;
};

// ---- Tests -----------------------------------------------------------------

/// Replaces what sends the stop's and the reload's signals to the daemon
/// child (its own signal handle by default; KillDaemonNow always uses that);
/// nullptr restores it. For tests only.
using SignalSender = int (*)(pid_t pid, int signal);
void SetSignalSenderForTests(SignalSender sender);

}  // namespace spamd
