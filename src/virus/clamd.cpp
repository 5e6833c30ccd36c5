// clamd.cpp - the ClamAV daemon as this program's child: its files, its start
// with a bounded wait, its stop, and the registry of our ClamAV runs.
#include "virus/clamd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "core/supervision.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/trees.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "platform/users.h"
#include "platform/jobs.h"
#include "platform/stop.h"

namespace clamd {
namespace {

namespace fs = std::filesystem;

// How long one look at a starting daemon waits for it to end.
constexpr std::chrono::milliseconds kStartStep{100};
// Looks between two redraws of the status window while the daemon loads.
constexpr int kStepsPerRefresh = 10;
// The daemon's output kept in memory (its log goes to its own file).
constexpr size_t kDaemonOutputLimit = 64 * 1024;
// The end of that output that a failed start logs.
constexpr size_t kLoggedOutputBytes = 2000;
// A daemon binds its socket a moment before it listens there: the look at
// the socket of a daemon that just got ready tries again for this long.
constexpr std::chrono::milliseconds kListenWait{1000};
constexpr std::chrono::milliseconds kListenStep{50};
// What a start or restart that failed means: nothing brings the daemon back
// by itself.
const char* const kStartConsequence = "virus scans will fail until ClamAV is restarted";

/// The daemon child and our registered ClamAV runs. Never destroyed, so a
/// thread still running at exit never meets a destroyed lock.
struct DaemonState {
  std::mutex control;  // one start, stop or restart at a time
  std::mutex mutex;    // guards everything below
  platform::AsyncProcess process;
  std::vector<pid_t> scans;
  std::vector<pid_t> updates;
  bool wanted = false;              // a daemon we started is meant to run
  platform::JobHandle recovery;     // the recovery job, once started
  bool recoveryStop = false;        // the recovery is to end (a stop)
  bool recoveryGaveUp = false;      // the last recovery failed ...
  uint32_t recoveryGaveUpAt = 0;    // ... at this tick
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> starting{false};    // a start or restart runs
  std::atomic<bool> recovering{false};  // a recovery thread runs
  std::atomic<bool> down{false};        // a daemon we started has ended and is not back yet
  std::condition_variable settled;      // notified when starting or recovering clears (under mutex)
};


DaemonState& State() {
  static auto* const state = new DaemonState;
  return *state;
}

/// Clears a start's or recovery's flag and wakes those waiting for it.
void Settle(std::atomic<bool>& flag) {
  DaemonState& state = State();
  {
    std::lock_guard lock(state.mutex);
    flag = false;
  }
  state.settled.notify_all();
}

bool HoldsDatabase(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string extension = platform::Lower(it->path().extension().string());
    if (extension == ".cvd" || extension == ".cld" || extension == ".cud") return true;
  }
  return false;
}

bool IsSocket(const fs::path& path) { return platform::InspectItem(path).kind == platform::ItemKind::Socket; }

void RemoveFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

/// Writes the ClamAV caption, which says "(Down)" while State().down.
void ShowCaption() { StatusSurface::Get()->SetCaption(StatusCaption::VirusBox, ClamAVCaption()); }

/// The user id a daemon of ours runs as: DaemonUser()'s, else ours.
uid_t DaemonUid() { return platform::DaemonUid(kDaemonUser); }

// A clamd that an earlier run of the program started on our clamd.conf and
// left running (the program ended without stopping it) holds on to the
// signature folder; it is killed before a new one starts. The pid file is
// the daemon's user's to write: it names such a leftover only when the
// process runs as that user, is called clamd and has our clamd.conf among its
// arguments, checked and killed through a pidfd. Nothing else it names is
// signalled, and the file is removed whatever it named. Called while no
// daemon of ours runs.
void StopLeftoverDaemon() {
  using Kind = Supervision::Named::Kind;
  const fs::path pidFile = PidFilePath();
  const Supervision::Named named = Supervision::NamedByPidFile(
      pidFile, kMaxPidFileBytes, 0, DaemonUid(), "--config-file=" + ConfigPath().string(), "clamd");
  if (named.kind == Kind::Leftover && named.process.Signal(SIGKILL)) {
    LogModule::WriteLog(2, "INFO: Stopped the ClamAV daemon an earlier run left running (process " +
                               std::to_string(named.pid) + ")");
  } else if (named.kind == Kind::Leftover || named.kind == Kind::Other) {
    LogModule::WriteLog(3, pidFile.string() + " named no daemon of this program; it was removed");
  }
  RemoveFile(pidFile);
}

void StopLocked() {
  {
    std::lock_guard lock(State().mutex);
    State().wanted = false;
  }
  LogModule::WriteLog(3, "Quitting clamd");
  if (const int32_t scan = clamdscan_IsRunning(); scan != 0) clamdscan_stop(scan);
  {
    DaemonState& state = State();
    std::lock_guard lock(state.mutex);
    state.process.Close();
  }
  RemoveFile(PidFilePath());
}

enum class Wait { Ready, Exited, TimedOut, ShuttingDown };

// Waits for the starting daemon's socket, for its end, or for the time limit,
// in the process clock's time.
Wait WaitForSocket() {
  DaemonState& state = State();
  const platform::Deadline deadline(kStartTimeout);
  for (int step = 1;; ++step) {
    {
      std::lock_guard lock(state.mutex);
      if (!state.process.IsRunning()) return Wait::Exited;
    }
    if (IsSocket(SocketPath())) return Wait::Ready;
    if (platform::Stopping()) return Wait::ShuttingDown;
    if (deadline.Passed()) return Wait::TimedOut;
    if (step % kStepsPerRefresh == 0) StatusSurface::Get()->Refresh();
    std::lock_guard lock(state.mutex);
    state.process.Wait(deadline.Cap(kStartStep));
  }
}


/// How the daemon is run: as its own user when the program is root, its
/// output into its own file.
platform::ProcessOptions DaemonOptions() {
  platform::ProcessOptions options;
  if (const auto user = DaemonUser()) {
    // As root the daemon runs as its own user, with an environment of its
    // own; it reads each message from the descriptor clamdscan passes
    // (--fdpass), never by its path.
    options.uid = user->first;
    options.gid = user->second;
    options.inheritEnvironment = false;
    options.environment = platform::AllowListedEnvironment(DaemonFolder(), TemporaryFolder());
  }
  // Its output (the log's lines as well, in the foreground) comes through a
  // pipe, of which the first kDaemonOutputLimit bytes are kept: the program
  // opens no file for the daemon to fill.
  options.mergeStderr = true;
  options.maxOutput = kDaemonOutputLimit;
  return options;
}

/// `text` as a sentence of its own: its first letter a capital, a full stop
/// after it.
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

// Launches the daemon and waits until it is ready, retrying a daemon that
// ends while it loads. Logs every failure, each with `consequence` (what
// follows for the scans, or what the program does next); the caller carries
// on either way.
void Launch(const std::string& consequence) {
  DaemonState& state = State();
  const auto program = ClamdProgram();
  if (!program) {
    LogModule::WriteLog(1, "ERROR: The ClamAV daemon program clamd was not found; " + consequence);
    return;
  }
  if (!PrepareDaemonFiles()) {
    LogModule::WriteLog(1, "ERROR: The ClamAV daemon was not started; " + consequence);
    return;
  }
  Supervision::ShowProgress("Starting ClamAV...");
  const std::vector<std::string> argv = {program->string(), "--config-file=" + ConfigPath().string()};
  const platform::ProcessOptions options = DaemonOptions();
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    RemoveFile(SocketPath());
    StopLeftoverDaemon();
    if (!States::DaemonMayStart()) {
      LogModule::WriteLog(3, "The ClamAV daemon is not started: the program is shutting down");
      break;
    }
    pid_t pid = 0;
    int error = 0;
    {
      std::lock_guard lock(state.mutex);
      state.process.Start(argv, options);
      pid = state.process.Pid();
      error = state.process.Result().error;
    }
    if (pid == 0) {
      LogModule::WriteLog(1, "ERROR: The ClamAV daemon could not be started (" + platform::CommandText(argv) +
                                 "): " + std::strerror(error) + "; " + consequence);
      break;
    }
    LogModule::WriteLog(3, platform::CommandText(argv));
    Supervision::ShowProgress("ClamAV loading databases...");
    const Wait outcome = WaitForSocket();
    if (outcome == Wait::Ready) {
      {
        std::lock_guard lock(state.mutex);
        state.wanted = true;
      }
      state.generation++;
      LogModule::WriteLog(3, "ClamAV daemon ready (process " + std::to_string(pid) + ")");
      if (state.down.exchange(false)) ShowCaption();
      break;
    }
    if (outcome == Wait::ShuttingDown) {
      std::lock_guard lock(state.mutex);
      state.process.Close();
      break;
    }
    if (outcome == Wait::TimedOut) {
      {
        std::lock_guard lock(state.mutex);
        state.process.Close();
      }
      LogModule::WriteLog(1, "ERROR: The ClamAV daemon did not get ready within " +
                                 std::to_string(kStartTimeout.count()) +
                                 " seconds and was stopped; " + consequence);
      break;
    }
    platform::ProcessResult result;
    {
      std::lock_guard lock(state.mutex);
      result = state.process.Result();
    }
    const std::string& all = result.output;
    const std::string output = all.substr(all.size() - std::min(all.size(), kLoggedOutputBytes));
    const std::string reason = "(exit status " + std::to_string(result.exitStatus) + "): " + platform::Trim(output);
    if (attempt < kStartAttempts) {
      LogModule::WriteLog(2, "INFO: The ClamAV daemon ended while loading, attempt " + std::to_string(attempt) +
                                 " of " + std::to_string(kStartAttempts) + " " + reason);
      if (!platform::GetClock().Sleep(kStartRetryPause)) break;
    } else {
      LogModule::WriteLog(1, "ERROR: The ClamAV daemon could not be started after " + std::to_string(kStartAttempts) +
                                 " attempts " + reason + "\n" + Sentence(consequence));
    }
  }
  Supervision::ClearProgress();
}

/// Marks a start or restart under way for its lifetime.
struct Starting {
  Starting() { State().starting = true; }
  ~Starting() { Settle(State().starting); }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;
};

void LogAndMail(const std::string& text) {
  LogModule::WriteLog(1, text);
  if (Vars::Prefs().GetBool(Pref::notify_virus_errors)) EmailModule::SendToAdmin(text, "[Quorvane] Virus Scanner Error");
}

bool RecoveryStopped() {
  std::lock_guard lock(State().mutex);
  return State().recoveryStop;
}

/// Waits `pause` of the process clock in short steps; false when a stop or
/// shutdown came first.
bool RecoveryPause(std::chrono::seconds pause) {
  constexpr std::chrono::milliseconds kStep{250};
  const platform::Deadline deadline(pause);
  while (!deadline.Passed()) {
    if (RecoveryStopped() || !deadline.Sleep(kStep)) return false;
  }
  return !RecoveryStopped();
}

/// What keeps the socket of the daemon that just got ready from taking a
/// connection: what stands at its place when that is not a socket of the
/// daemon's user, or its refusal; nullopt once it takes one (or is only busy).
std::optional<std::string> SocketProblem() {
  const platform::Deadline deadline(kListenWait);
  for (;;) {
    const platform::CheckedSocket socket = platform::OpenCheckedSocket(SocketPath(), DaemonUid());
    std::optional<std::string> problem;
    if (socket.fault != platform::SocketFault::None) {
      problem = socket.reason + "; it is not the ClamAV daemon's socket";
    } else if (const auto refusal = Supervision::Refusal(socket)) {
      problem = *refusal + "; nothing of the ClamAV daemon listens there";
    }
    if (!problem || deadline.Passed() || !deadline.Sleep(kListenStep)) return problem;
  }
}

/// Whether the daemon that a recovery's attempt left running takes
/// connections on its socket: a daemon whose socket refuses them is as gone
/// as one that never started. Such a daemon is stopped, and a line (1) says
/// why and `consequence`, so the attempt counts as failed and the recovery's
/// pauses and limits hold for a socket that stays deaf too. A stop of the
/// recovery that cuts the look short stops the daemon without a line.
bool RunsOnItsSocket(const std::string& consequence) {
  const std::optional<std::string> problem = SocketProblem();
  if (!problem) return true;
  DaemonState& state = State();
  {
    std::lock_guard lock(state.mutex);
    state.process.Close();
  }
  if (RecoveryStopped()) return false;
  if (!state.down.exchange(true)) ShowCaption();
  LogModule::WriteLog(1, "ERROR: " + SocketPath().string() + " " + *problem + "; the daemon was stopped.\n" +
                             Sentence(consequence));
  return false;
}

/// The recovery thread's body: says why the daemon is gone (`loss`, one
/// line) and restarts it, pacing and bounding the attempts. An attempt
/// succeeds once the daemon is ready and its socket takes a connection.
void Recover(const std::string& loss) {
  DaemonState& state = State();
  platform::Clock& clock = platform::GetClock();
  const uint32_t lostAt = clock.Ticks();
  LogAndMail(loss);
  state.down = true;
  ShowCaption();
  bool back = false;
  bool stopped = false;
  std::chrono::seconds pause = kRecoveryPause;
  for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
    {
      std::lock_guard control(state.control);
      bool wanted = false;
      {
        std::lock_guard lock(state.mutex);
        wanted = state.wanted;
      }
      if (RecoveryStopped() || !wanted || !States::DaemonMayStart()) {
        stopped = true;
        break;
      }
      Starting starting;
      const std::string count =
          "restart attempt " + std::to_string(attempt) + " of " + std::to_string(kRecoveryAttempts);
      const std::string consequence =
          attempt < kRecoveryAttempts
              ? "it is started again in " + std::to_string(pause.count()) + " seconds (" + count + ")"
              : count;
      // A restart of the command's may have brought it back meanwhile.
      if (clamd_IsRunning() == 0) Launch(consequence);
      back = clamd_IsRunning() != 0 && RunsOnItsSocket(consequence);
    }
    if (back) {
      const uint32_t seconds = (clock.Ticks() - lostAt) / 60;
      LogAndMail("INFO: The ClamAV daemon runs again (restart attempt " + std::to_string(attempt) + ", " +
                 std::to_string(seconds) + " seconds after it stopped)");
      break;
    }
    if (attempt == kRecoveryAttempts) break;
    if (!RecoveryPause(pause)) {
      stopped = true;
      break;
    }
    pause *= 2;
  }
  if (!back && !stopped) {
    LogAndMail("ERROR: The ClamAV daemon could not be restarted after " + std::to_string(kRecoveryAttempts) +
               " attempts; messages are passed on unscanned until it runs again, and it is started again in " +
               std::to_string(kRecoveryRetryAfter.count()) + " seconds");
    std::lock_guard lock(state.mutex);
    state.recoveryGaveUp = true;
    state.recoveryGaveUpAt = clock.Ticks();
  } else if (back) {
    std::lock_guard lock(state.mutex);
    state.recoveryGaveUp = false;
  }
  Settle(state.recovering);
}

/// Ends a recovery under way and waits for its job. Not called from it.
void EndRecovery() {
  DaemonState& state = State();
  platform::JobHandle job;
  {
    std::lock_guard lock(state.mutex);
    state.recoveryStop = true;
    job = std::move(state.recovery);
  }
  if (job) {
    job->RequestStop();
    job->Wait();
  }
  std::lock_guard lock(state.mutex);
  state.recoveryStop = false;
}

/// Makes one of our folders (mode 0700, of `owner` when given) by descriptor,
/// replacing whatever else stands in its place; false when that failed.
/// Both logged at level 1.
bool PrepareFolder(const fs::path& folder, std::optional<std::pair<uid_t, gid_t>> owner) {
  const platform::FolderResult result = platform::PrepareFolder(folder, 0700, owner);
  const int error = errno;
  if (const std::string replaced = platform::ReplacementText(folder, result); !replaced.empty()) {
    LogModule::WriteLog(1, "ERROR: " + replaced);
  }
  if (!result.ok) {
    LogModule::WriteLog(1, "ERROR: The ClamAV folder " + folder.string() + " could not be made: " + std::strerror(error));
  }
  return result.ok;
}

/// Whether the rest after a recovery that failed has not passed yet: no
/// outage restarts the daemon meanwhile. Under state.mutex.
bool RestingLocked() {
  const DaemonState& state = State();
  const auto rested = static_cast<int32_t>(platform::GetClock().Ticks() - state.recoveryGaveUpAt);
  return state.recoveryGaveUp && rested < static_cast<int32_t>(kRecoveryRetryAfter.count() * 60);
}

/// Begins the recovery of the daemon we started, which has ended, unless one
/// runs or the rest after a failed one has not passed; state.mutex is held.
/// `loss` is the line that says why it is gone (by default how it ended).
/// Returns whether a recovery is under way.
bool BeginRecoveryLocked(std::string loss = "") {
  DaemonState& state = State();
  if (RestingLocked()) return false;
  // One recovery thread restarts it.
  if (state.recovering.exchange(true)) return true;
  if (loss.empty()) {
    const platform::ProcessResult ended = state.process.Result();
    const std::string how = ended.termSignal != 0 ? "killed by signal " + std::to_string(ended.termSignal)
                                                  : "exit status " + std::to_string(ended.exitStatus);
    loss = "ERROR: The ClamAV daemon has stopped (" + how + "); virus scans wait while it is restarted";
  }
  state.recoveryStop = false;
  state.recovery = platform::StartJob("ClamAV recovery", [loss] { Recover(loss); });
  if (!state.recovery) state.recovering = false;  // the program is stopping
  return true;
}

/// Whether our daemon of `generation` runs, with no start or recovery since
/// (a daemon started since has made its socket anew). Under state.mutex.
bool RunsAsOfLocked(uint64_t generation) {
  DaemonState& state = State();
  return state.wanted && !Recovering() && state.generation.load() == generation && state.process.IsRunning();
}

/// The daemon of `generation`, pinned while it runs (RunsAsOfLocked); nothing
/// otherwise. The lock keeps its id from being reaped and given away before
/// the pidfd holds it.
platform::PinnedProcess PinDaemon(uint64_t generation) {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  return platform::PinnedProcess(RunsAsOfLocked(generation) ? state.process.Pid() : 0);
}

/// What stands at the socket's place is not the socket of the daemon of
/// `generation` (`what` says why): while that daemon runs, it is stopped and
/// its recovery begun (its start makes the socket anew), whose first line (1)
/// names it, so the scan that fails meanwhile is requeued (DaemonLost).
/// Without a running daemon of ours, the scan's failure begins its recovery
/// (DaemonLost); a start or recovery under way, or a daemon started since,
/// makes the socket anew. Like any outage, it restarts nothing during the
/// rest after a recovery that failed.
void RestartForSocket(const std::string& what, uint64_t generation) {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  if (!RunsAsOfLocked(generation) || RestingLocked()) return;
  state.process.Close();
  BeginRecoveryLocked("ERROR: " + SocketPath().string() + " " + what +
                      ". The daemon is restarted to make it anew; virus scans wait meanwhile");
}

bool Contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

}  // namespace

// ---- Installation ----------------------------------------------------------------

std::optional<fs::path> FindProgram(const char* variable, const std::vector<fs::path>& folders, std::string_view name) {
  if (const char* folder = std::getenv(variable); folder != nullptr && *folder != '\0') {
    const fs::path candidate = fs::path(folder) / name;
    if (platform::IsRunnableProgram(candidate)) return candidate;
    return std::nullopt;
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / name;
    if (platform::IsRunnableProgram(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> ClamdProgram() {
  return FindProgram(kSbinVariable, {"/usr/local/brevMoor/sbin", "/usr/sbin"}, "clamd");
}

std::optional<fs::path> ClamdscanProgram() {
  return FindProgram(kBinVariable, {"/usr/local/brevMoor/bin", "/usr/bin"}, "clamdscan");
}

std::optional<fs::path> FreshclamProgram() {
  return FindProgram(kBinVariable, {"/usr/local/brevMoor/bin", "/usr/bin"}, "freshclam");
}

// ---- The private folder ----------------------------------------------------------

fs::path ClamAVFolder() { return Folders::ApplicationDocsFolder() / "ClamAV"; }
fs::path ConfigPath() { return ClamAVFolder() / "clamd.conf"; }
fs::path ScanConfigPath() { return ClamAVFolder() / "clamdscan.conf"; }
fs::path DaemonOutputPath() { return DaemonFolder() / "clamd.log"; }
fs::path DaemonFolder() { return ClamAVFolder() / "clamd"; }
fs::path SocketPath() { return DaemonFolder() / "clamd.socket"; }
fs::path PidFilePath() { return DaemonFolder() / "clamd.pid"; }
fs::path TemporaryFolder() { return DaemonFolder() / "tmp"; }

fs::path SignatureFolder() {
  if (const char* folder = std::getenv(kDatabaseVariable); folder != nullptr && *folder != '\0') return folder;
  const fs::path system = kSystemDatabaseFolder;
  if (HoldsDatabase(system) && platform::MayWrite(system)) return system;
  return ClamAVFolder() / "Signatures";
}

bool HasSignatures() {
  static const std::vector<std::string> kDatabaseExtensions = {
      ".cvd", ".cld", ".cud", ".ndb", ".ndu", ".hdb", ".hdu", ".hsb", ".hsu", ".mdb", ".mdu", ".msb", ".msu",
      ".ldb", ".ldu", ".db",  ".idb", ".cdb", ".pdb", ".gdb", ".wdb", ".ftm", ".fp",  ".sfp", ".yar", ".yara"};
  std::error_code ec;
  for (fs::directory_iterator it(SignatureFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string extension = platform::Lower(it->path().extension().string());
    if (std::find(kDatabaseExtensions.begin(), kDatabaseExtensions.end(), extension) != kDatabaseExtensions.end()) {
      return true;
    }
  }
  return false;
}

SizeLimits LimitsFor(int64_t maxScanSize) {
  if (maxScanSize <= 0) return {kLargestFileSize, kLargestScanSize};
  return {std::clamp(maxScanSize, kDefaultFileSize, kLargestFileSize),
          std::clamp(maxScanSize, kDefaultScanSize, kLargestScanSize)};
}

namespace {
std::atomic<int64_t> g_writtenFileLimit{0};  // 0 until clamd.conf is written
}  // namespace

int64_t FileSizeLimit() {
  const int64_t written = g_writtenFileLimit.load();
  return written > 0 ? written : LimitsFor(Vars::Prefs().GetInt(Pref::MaxScanSize)).file;
}

std::string ClamdConfigText() {
  const SizeLimits limits = LimitsFor(Vars::Prefs().GetInt(Pref::MaxScanSize));
  std::string text = "# The ClamAV daemon of Quorvane; rewritten at every start.\n";
  text += "MaxFileSize " + std::to_string(limits.file) + "\n";
  text += "StreamMaxLength " + std::to_string(limits.file) + "\n";
  text += "MaxScanSize " + std::to_string(limits.scan) + "\n";
  text += "AlertExceedsMax yes\n";
  text += "LocalSocket " + SocketPath().string() + "\n";
  text += "FixStaleSocket yes\n";
  text += "DatabaseDirectory " + SignatureFolder().string() + "\n";
  text += "TemporaryDirectory " + TemporaryFolder().string() + "\n";
  text += "PidFile " + PidFilePath().string() + "\n";
  text += "Foreground yes\n";
  text += "LogSyslog no\n";
  text += "LogTime yes\n";
  // The daemon's log is its own, in its own folder, and stops growing at
  // this size.
  text += "LogFile " + DaemonOutputPath().string() + "\n";
  text += "LogFileMaxSize " + std::to_string(kMaxDaemonLogBytes) + "\n";
  // No lock: a daemon that was just killed may still hold it when the next starts.
  text += "LogFileUnlock yes\n";
  return text;
}

std::string ScanConfigText() {
  return "# clamdscan of Quorvane: the daemon's socket is the checked descriptor it is handed.\n"
         "LocalSocket " +
         platform::DescriptorPath(platform::kPassedDescriptor) + "\n";
}

std::optional<std::pair<uid_t, gid_t>> DaemonUser() { return platform::DaemonIds(kDaemonUser); }

bool PrepareDaemonFiles() {
  const fs::path folder = ClamAVFolder();
  const fs::path signatures = SignatureFolder();
  for (const fs::path& path : {SocketPath(), signatures, TemporaryFolder(), DaemonOutputPath()}) {
    if (path.string().find_first_of("\r\n") != std::string::npos) {
      LogModule::WriteLog(1, "ERROR: The ClamAV path " + path.string() + " holds a line break; ClamAV cannot use it");
      return false;
    }
  }
  if (SocketPath().string().size() > kMaxSocketPath) {
    LogModule::WriteLog(1, "ERROR: The ClamAV socket path " + SocketPath().string() + " is longer than " +
                               std::to_string(kMaxSocketPath) + " bytes; move the data tree to a shorter path");
    return false;
  }
  const auto user = DaemonUser();
  std::optional<std::pair<uid_t, gid_t>> program;
  if (platform::EffectiveUid() == 0) program = std::make_pair(platform::EffectiveUid(), platform::EffectiveGid());
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (!PrepareFolder(folder, program)) return false;
  // What an earlier layout kept here belongs in the daemon's folder now.
  for (const char* leftover : {"clamd.pid", "clamd.socket", "tmp", "clamd.log"}) platform::RemoveItem(folder / leftover);
  if (signatures.parent_path() == folder && !PrepareFolder(signatures, user)) return false;
  if (!PrepareFolder(DaemonFolder(), user) || !PrepareFolder(TemporaryFolder(), user)) return false;
  if (const platform::Removal removal = platform::RemoveUnlessRegular(DaemonOutputPath());
      removal.kind != platform::ItemKind::Missing) {
    LogModule::WriteLog(1, "ERROR: " + platform::RemovalText(DaemonOutputPath(), removal));
  }
  // The daemon opens its log as its own user: one of another user's (an
  // earlier run's under another identity) would keep it from starting.
  const platform::ItemInfo log = platform::InspectItem(DaemonOutputPath());
  if (log.kind != platform::ItemKind::Missing && log.owner != (user ? user->first : platform::EffectiveUid()) &&
      platform::RemoveFile(DaemonOutputPath())) {
    LogModule::WriteLog(2, "INFO: " + DaemonOutputPath().string() + " was another user's; it was removed");
  }
  // clamd.conf is read by the daemon (its group) and by root's clamdscan and
  // freshclam: only root may change it.
  const bool written = user ? platform::WriteFileAtomic(ConfigPath(), ClamdConfigText(), 0640, platform::EffectiveUid(),
                                                        user->second, &ec)
                            : platform::WriteFileAtomic(ConfigPath(), ClamdConfigText(), 0600, &ec);
  if (!written) {
    LogModule::WriteLog(1, "ERROR: " + ConfigPath().string() + " could not be written: " + ec.message());
    return false;
  }
  // clamdscan's own, which only the program reads.
  if (platform::ReadRegularFile(ScanConfigPath(), 4096).bytes != ScanConfigText() &&
      !platform::WriteFileAtomic(ScanConfigPath(), ScanConfigText(), 0600, &ec)) {
    LogModule::WriteLog(1, "ERROR: " + ScanConfigPath().string() + " could not be written: " + ec.message());
    return false;
  }
  g_writtenFileLimit = LimitsFor(Vars::Prefs().GetInt(Pref::MaxScanSize)).file;
  if (!user) return true;
  // The data tree's root and the ClamAV folder let the daemon's user through
  // to its own places and to clamd.conf, and to nothing else.
  for (const fs::path& path : {Folders::ApplicationDocsFolder(), folder}) {
    if (platform::AllowUser(path, user->first, platform::kSearch) == platform::Access::Failed) {
      LogModule::WriteLog(1, "ERROR: The user " + std::string(kDaemonUser) + " could not be let into " +
                                 path.string() + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

// ---- Probes and control ----------------------------------------------------------

int32_t clamd_IsRunning() {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  return state.process.IsRunning() ? static_cast<int32_t>(state.process.Pid()) : 0;
}

int32_t clamdscan_IsRunning() {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  return state.scans.empty() ? 0 : static_cast<int32_t>(state.scans.front());
}

void clamdscan_stop(int32_t pid) {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  if (pid > 0 && (Contains(state.scans, pid) || Contains(state.updates, pid))) platform::SignalGroup(pid, SIGKILL);
}

void clamd_start() {
  std::lock_guard control(State().control);
  Starting starting;
  if (clamd_IsRunning() != 0) StopLocked();
  Launch(kStartConsequence);
}

void clamd_stop() {
  EndRecovery();
  std::lock_guard control(State().control);
  StopLocked();
}

void clamd_restart() {
  EndRecovery();
  std::lock_guard control(State().control);
  Starting starting;
  {
    std::lock_guard lock(State().mutex);
    State().recoveryGaveUp = false;
  }
  if (clamd_IsRunning() != 0) StopLocked();
  Launch(kStartConsequence);
}

void KillDaemonNow() {
  // Through the child's own signal handle, which never reaches a reaped id:
  // no lock, and nothing the pid file names.
  State().process.Signal(SIGKILL, true);
}

// ---- Recovery ------------------------------------------------------------------------

uint64_t DaemonGeneration() { return State().generation.load(); }

bool Recovering() { return State().starting.load() || State().recovering.load(); }

bool AwaitRecovery(std::chrono::milliseconds limit) {
  DaemonState& state = State();
  std::unique_lock lock(state.mutex);
  return state.settled.wait_for(lock, limit, [] { return !Recovering(); });
}

bool DaemonLost(uint64_t generation) {
  DaemonState& state = State();
  if (Recovering() || state.generation.load() != generation) return true;
  std::lock_guard lock(state.mutex);
  if (!state.wanted || state.process.IsRunning()) return false;
  return BeginRecoveryLocked();
}

platform::CheckedSocket ScanSocket() {
  platform::CheckedSocket socket = platform::OpenCheckedSocket(SocketPath(), DaemonUid());
  if (socket.fault != platform::SocketFault::None) {
    RestartForSocket(socket.reason + "; it is not the ClamAV daemon's socket and was not connected",
                     State().generation.load());
  }
  return socket;
}

bool ConnectionRefused(const platform::CheckedSocket& socket, uint64_t generation) {
  // A daemon being killed refuses before it has ended; once it has, DaemonLost
  // begins its recovery. A daemon started since the scan began has a socket
  // of its own: the scan had the one before, nothing is pinned, and
  // DaemonLost requeues it.
  return Supervision::ConnectionRefused(
      socket, [generation] { return PinDaemon(generation); },
      [generation](const std::string& reason) {
        RestartForSocket(reason + "; nothing of the ClamAV daemon listens there", generation);
      });
}

void WatchDaemon() {
  DaemonState& state = State();
  if (States::ShutdownBegun || state.recovering) return;
  std::unique_lock control(state.control, std::try_to_lock);
  if (!control.owns_lock()) return;  // a start, stop or restart is under way
  std::lock_guard lock(state.mutex);
  if (!state.wanted || state.process.IsRunning()) return;
  BeginRecoveryLocked();
}

std::string VersionFromOutput(std::string_view output) {
  return platform::Trim(output.substr(0, output.find('/')));
}

std::string clamav_version() {
  const auto program = ClamdProgram();
  if (!program) return "";
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  return VersionFromOutput(platform::RunProcess({program->string(), "-V"}, options).output);
}

std::string ClamAVCaption() {
  std::string state = Vars::Prefs().GetText(Pref::Virus_Scanning);
  if (platform::EqualsIgnoreCase(state, "On") && State().down) state = "Down";
  return clamav_version() + " (" + state + ")";
}

void RegisterScan(pid_t pid) {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  if (pid > 0) state.scans.push_back(pid);
}

void RegisterUpdate(pid_t pid) {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  if (pid > 0) state.updates.push_back(pid);
}

void Forget(pid_t pid) {
  DaemonState& state = State();
  std::lock_guard lock(state.mutex);
  std::erase(state.scans, pid);
  std::erase(state.updates, pid);
}

}  // namespace clamd
