// clamd.h - the ClamAV installation and the program's own ClamAV daemon.
//
// Finds ClamAV's programs, keeps the data tree's "ClamAV" folder (the
// program's own: clamd.conf, clamdscan's and freshclam's configurations,
// the signature folder when it is the tree's, and the daemon's folder "clamd"
// with its socket, pid file, log and temporary folder) and starts, probes, restarts and stops a clamd that this
// process runs as its own child in the foreground. Only processes this program
// started are ever signalled: the daemon child (through its own signal
// handle, never by an id it may have given up), the clamdscan and freshclam
// runs it registered, and a daemon that an earlier run of the program left
// behind (its pid file in the private folder names a clamd of the daemon's
// user running on our clamd.conf, checked and killed through a pidfd).
//
// Programs are looked for in the folder an environment setting names, else in
// the install folders and then where Debian puts them:
//   clamd           $QUORVANE_CLAMAV_SBIN, /usr/local/brevMoor/sbin, /usr/sbin
//   clamdscan/freshclam  $QUORVANE_CLAMAV_BIN, /usr/local/brevMoor/bin, /usr/bin
//
// Failure policy: nothing is returned as an error. A daemon that does not come
// up within kStartTimeout, or exits kStartAttempts times while loading, is
// logged at level 1 and the program carries on without it (every scan then
// ends as a scanner error and its message goes on as clean).
//
// Recovery: when the daemon this program started has ended (the daemon
// watcher sees it within a second or two, a scan when it fails), or its
// socket is not the daemon's or refuses connections, one recovery thread
// restarts it, up to kRecoveryAttempts times with a pause that doubles
// between attempts; an attempt counts once the daemon is ready and its socket
// takes a connection. Scans wait meanwhile (Recovering()) and the messages
// whose scans failed are requeued. The loss and the daemon's return are
// logged at level 1 once each, and mailed when `notify_virus_errors` is on.
// After a recovery that failed, no outage starts the next one sooner than
// kRecoveryRetryAfter later (the restart command may start one at any time).
//
// When the program runs as root the daemon runs as DaemonUser() ("clamav"),
// owns its own folder (and the tree's signature folder) and nothing more, and
// reads each message from the descriptor that clamdscan passes (--fdpass),
// never by its path, in an environment of its own (never root's). What root
// writes, reads or hands to a program it runs as root (clamd.conf,
// clamdscan's and freshclam's configurations) lies in the "ClamAV" folder,
// which only root may change; the daemon's user may pass through it and read
// clamd.conf (its group). The daemon writes its own log, bounded, in its own
// folder; its output comes through a pipe, of which a bounded part is kept.
// What lies in the daemon's folder is outside input: the pid file is read
// only when it is a regular file and at most kMaxPidFileBytes long, the
// temporary folder is changed by descriptor, the socket is reached only by a
// checked descriptor (ScanSocket), and a link, FIFO or other item where a
// file or folder of ours belongs is logged at level 1 and replaced, never
// followed or waited on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sockets.h"

namespace clamd {

/// Environment settings naming the folder that holds clamd, and the one that
/// holds clamdscan and freshclam; the signature folder; and the freshclam.conf
/// that the updater's configuration is derived from.
inline constexpr const char* kSbinVariable = "QUORVANE_CLAMAV_SBIN";
inline constexpr const char* kBinVariable = "QUORVANE_CLAMAV_BIN";
inline constexpr const char* kDatabaseVariable = "QUORVANE_CLAMAV_DB";
inline constexpr const char* kFreshclamConfVariable = "QUORVANE_FRESHCLAM_CONF";

/// The user the daemon runs as when the program runs as root.
inline constexpr const char* kDaemonUser = "clamav";

/// The system's signature folder, used when it holds databases and may be written.
inline constexpr const char* kSystemDatabaseFolder = "/var/lib/clamav";

/// How long a start waits for the daemon's socket.
inline constexpr std::chrono::seconds kStartTimeout{300};
/// Launches a start makes while the daemon exits before it is ready.
inline constexpr int kStartAttempts = 3;
/// Pause between two launches.
inline constexpr std::chrono::seconds kStartRetryPause{5};
/// Restarts a recovery makes, the pause before the second (doubled after each
/// failure), and the rest after a recovery that failed.
inline constexpr int kRecoveryAttempts = 5;
inline constexpr std::chrono::seconds kRecoveryPause{5};
inline constexpr std::chrono::seconds kRecoveryRetryAfter{600};
/// The largest file clamd scans (it cuts a larger MaxFileSize down to this),
/// and the largest total it is given to extract and scan: what "Unlimited"
/// (`MaxScanSize` 0) means for ClamAV.
inline constexpr int64_t kLargestFileSize = 2147483645;
inline constexpr int64_t kLargestScanSize = 4294967295;
/// ClamAV's own defaults, which the written limits never go below.
inline constexpr int64_t kDefaultFileSize = 100 * 1024 * 1024;
inline constexpr int64_t kDefaultScanSize = 400 * 1024 * 1024;
/// Longest socket path a Unix socket address holds.
inline constexpr size_t kMaxSocketPath = 107;
/// The longest pid file read.
inline constexpr size_t kMaxPidFileBytes = 64;
/// The size at which the daemon stops writing its log (LogFileMaxSize).
inline constexpr int64_t kMaxDaemonLogBytes = 4 * 1024 * 1024;

// ---- Installation ----------------------------------------------------------

/// The first existing executable `name` in the folder `variable` names (only
/// there when it is set and not empty), else in `folders` in order; nullopt
/// when none has it.
std::optional<std::filesystem::path> FindProgram(const char* variable, const std::vector<std::filesystem::path>& folders,
                                                 std::string_view name);
std::optional<std::filesystem::path> ClamdProgram();
std::optional<std::filesystem::path> ClamdscanProgram();
std::optional<std::filesystem::path> FreshclamProgram();

// ---- The private folder ----------------------------------------------------

/// R/ClamAV, the program's own (mode 0700; the daemon's user may pass through).
std::filesystem::path ClamAVFolder();
std::filesystem::path ConfigPath();         ///< ClamAV/clamd.conf
/// ClamAV/clamdscan.conf: clamdscan's, which names the socket as the
/// descriptor a scan hands it (ScanSocket).
std::filesystem::path ScanConfigPath();
/// clamd/clamd.log: the daemon's own log, written by the daemon and at most
/// kMaxDaemonLogBytes long.
std::filesystem::path DaemonOutputPath();
/// R/ClamAV/clamd, the daemon's folder (its user's when the program is root).
std::filesystem::path DaemonFolder();
std::filesystem::path SocketPath();         ///< clamd/clamd.socket
std::filesystem::path PidFilePath();        ///< clamd/clamd.pid
std::filesystem::path TemporaryFolder();    ///< clamd/tmp: the daemon's scratch folder
/// The signature folder: $QUORVANE_CLAMAV_DB when set; else the system's when
/// it holds a database file and the program may write it; else R/ClamAV/Signatures.
std::filesystem::path SignatureFolder();

/// The uid and gid the daemon runs as: kDaemonUser's when the program runs as
/// root and that user exists; nullopt otherwise (the daemon runs as we do).
std::optional<std::pair<uid_t, gid_t>> DaemonUser();

/// Whether the signature folder holds a file of a kind clamd loads; without
/// one the daemon does not start.
bool HasSignatures();

/// The size limits written into clamd.conf for a `MaxScanSize` (0: none):
/// MaxFileSize and StreamMaxLength are the file limit, MaxScanSize the scan
/// limit; each at least the setting and ClamAV's default, at most ClamAV's
/// largest.
struct SizeLimits {
  int64_t file = 0;
  int64_t scan = 0;
};
SizeLimits LimitsFor(int64_t maxScanSize);
/// The file limit of the clamd.conf written last (of the current `MaxScanSize`
/// before any was written): a larger message is not scanned by the daemon.
int64_t FileSizeLimit();

/// The text of clamd.conf for the current places and `MaxScanSize`. Limits
/// reached during a scan are reported as "Heuristics.Limits.Exceeded..."
/// (AlertExceedsMax), never as a clean file.
std::string ClamdConfigText();
/// The text of clamdscan.conf: the socket is "/proc/self/fd/3", the checked
/// descriptor clamdscan is handed.
std::string ScanConfigText();
/// Creates the "ClamAV" folder (mode 0700, the program's), the daemon's folder
/// with its temporary folder and, when it is the data tree's, the signature
/// folder (mode 0700; DaemonUser()'s when there is one), and writes clamd.conf
/// (0640, group DaemonUser()'s); the data tree's root and the "ClamAV" folder
/// let that user (and only it) pass through. Items of the wrong kind in these
/// places are logged and replaced. False when one of them could not be made
/// (logged at level 1).
bool PrepareDaemonFiles();

// ---- Probes and control ----------------------------------------------------

/// The daemon child's process id while it runs; 0 when none runs.
int32_t clamd_IsRunning();
/// The process id of a clamdscan run of this program that is still going; 0
/// when none is.
int32_t clamdscan_IsRunning();
/// Kills the process group of a clamdscan or freshclam run that this program
/// registered; any other id is left alone. Returns at once.
void clamdscan_stop(int32_t pid);

/// Starts the daemon and returns when its socket exists (or the start gave
/// up); when one runs, it is stopped and started afresh.
void clamd_start();
/// Kills a running clamdscan of ours and the daemon; removes the pid file.
void clamd_stop();
/// Stops the daemon when it runs, then starts it.
void clamd_restart();
/// Kills the daemon child and its process group at once and without taking
/// any lock (nothing a pid file names): for a program that ends on an error.
void KillDaemonNow();

// ---- Recovery ----------------------------------------------------------------

/// Counts the daemon's starts that got ready; a scan notes it before it runs.
uint64_t DaemonGeneration();
/// Whether the daemon is being started or restarted (scans wait meanwhile).
bool Recovering();
/// Waits until no start or recovery is under way, for at most `limit` of real
/// time (the wait is for another thread's work, so it never moves the process
/// clock on); returns whether none is under way.
bool AwaitRecovery(std::chrono::milliseconds limit);
/// After a scan that ended in an error: whether the error may come from the
/// daemon's loss. True when a start or recovery is under way, when the daemon
/// was started afresh since `generation`, or when the daemon this program
/// started has ended (a recovery is then begun, one at a time). The caller
/// requeues the message instead of passing it on unscanned.
bool DaemonLost(uint64_t generation);

/// The daemon's socket for one scan, opened by descriptor from the daemon's
/// folder and taken only when it is a socket of the daemon's user: nothing of
/// the program connects to SocketPath() by its name. When anything else
/// stands there (a link, a socket of another user, a FIFO, nothing) while our
/// daemon runs, it is never connected: the daemon is stopped and its recovery
/// begun (its start makes the socket anew), whose first line (1) names what
/// stood there, so the scan that fails meanwhile is requeued (DaemonLost).
platform::CheckedSocket ScanSocket();
/// After a scan through `socket` (ScanSocket) that failed, begun when the
/// daemon's start count was `generation`: whether a connection to it is
/// refused, as when the daemon's user bound a socket of its own at its place
/// and left it without a listener (Supervision::ConnectionRefused). That is
/// the daemon's outage as much as a wrong item there: while the scan's daemon
/// runs it is stopped and its recovery begun (unless the rest after a failed
/// one has not passed), whose first line (1) says so, so the scan is requeued
/// (DaemonLost). A daemon that was killed refuses a moment before it has
/// ended: that end is waited for, and its recovery is DaemonLost's, with the
/// line that tells the end. A socket whose queue stays full (a busy daemon),
/// or a connect that failed on this side, is no refusal: the scan's answer or
/// error stands.
bool ConnectionRefused(const platform::CheckedSocket& socket, uint64_t generation);

/// Called about once a second by the daemon watcher: when the daemon this
/// program started has ended and no start, stop or restart of ours is under
/// way, begins its recovery at once (which logs the loss at level 1 and shows
/// "(Down)"), as a failed scan would. Nothing after a stop or once the
/// shutdown has begun.
void WatchDaemon();

/// "ClamAV 1.4.6": what "clamd -V" prints before its first "/", trimmed; ""
/// when clamd cannot be run.
std::string clamav_version();
/// The text of a "-V" output before its first "/", trimmed.
std::string VersionFromOutput(std::string_view output);
/// The ClamAV group's caption: clamav_version() + " (" + `Virus_Scanning` + ")",
/// with "(Down)" in place of "(On)" from the loss of the daemon until it runs
/// again.
std::string ClamAVCaption();

/// Registers and forgets the process ids of this program's clamdscan and
/// freshclam runs (the ids clamdscan_IsRunning and clamdscan_stop accept).
void RegisterScan(pid_t pid);
void RegisterUpdate(pid_t pid);
void Forget(pid_t pid);

}  // namespace clamd
