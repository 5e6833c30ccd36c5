// spamd_control.cpp - starting, stopping, restarting, reloading and
// recovering the program's own spamd, one operation at a time, and the
// RestartInProgress flag that marks a restart or reload under way.
//
// The daemon runs in the foreground as the program's own child (no -d, which
// would take it out of the program's process tree), in a process group of its
// own with its preforked children. Its parent-death signal is SIGTERM, on
// which spamd ends its children and removes its pid file and socket, so it
// does not outlive the program even when the program is killed; once it has
// ended, whatever is left of its group is killed before it is reaped. Only
// this child is ever stopped or reloaded; a pid file that names any other
// process is removed, and that process is signalled only when it is a daemon
// an earlier run left behind (a living process of the daemon's user whose
// command line names this data tree's pid file).
//
// A SIGHUP makes spamd re-execute itself in place, under the same process id:
// it removes its pid file and writes it again once it has loaded, so a reload
// waits for a new pid file that names the child and for an answer.
//
// The watcher (WatchDaemon) notices a daemon that ended while nothing of ours
// stopped it, says so at once and hands it to the recovery (spamd_recover).
#include "spam/spamd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "core/supervision.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/jobs.h"
#include "platform/pinned_process.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "spam/spamd_internal.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace spamd {

using namespace detail;

namespace {

constexpr std::chrono::milliseconds kPollStep = 250ms;
constexpr std::chrono::milliseconds kStopStep = 100ms;
// The daemon's standard output kept in memory.
constexpr size_t kDaemonOutputLimit = 64 * 1024;
// The part of that output a failed start logs.
constexpr size_t kLoggedOutputBytes = 2000;

/// One start, stop, restart or reload at a time.
std::mutex& OperationMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::atomic<SignalSender> g_signalSender{nullptr};

/// The daemon child. Never destroyed, so a thread still running at exit never
/// meets a destroyed lock.
struct Child {
  std::mutex mutex;  // guards everything below
  platform::AsyncProcess process;
  bool noted = true;  // the child's end has been dealt with (or there is none)
};

Child& TheChild() {
  static auto* const child = new Child;
  return *child;
}

std::atomic<bool> g_wanted{false};    // a start was asked for and no stop since

/// Signals the daemon child, and first its process group when `group`,
/// through the child's own handle: never a reaped id, and no lock taken.
/// Tests may put a sender of their own in its place.
void SignalDaemon(int signal, bool group = false) {
  if (const SignalSender sender = g_signalSender.load()) {
    sender(DaemonPid(), signal);
    return;
  }
  TheChild().process.Signal(signal, group);
}

/// How the child ended, once it has ended and its end was not dealt with yet;
/// marks it dealt with.
std::optional<std::string> TakeEnd() {
  Child& child = TheChild();
  std::lock_guard lock(child.mutex);
  child.process.Poll();
  if (child.noted || child.process.Pid() != 0) return std::nullopt;
  child.noted = true;
  const platform::ProcessResult result = child.process.Result();
  return result.termSignal != 0 ? "signal " + platform::Str(result.termSignal)
                                : "exit status " + platform::Str(result.exitStatus);
}

/// The last bytes of the child's output, on one line.
std::string OutputTail() {
  Child& child = TheChild();
  std::lock_guard lock(child.mutex);
  const std::string output = child.process.Output();
  return OneLine(output.substr(output.size() - std::min(output.size(), kLoggedOutputBytes)));
}

/// " (see <log>)" when the daemon's log exists; "" otherwise.
std::string SeeDaemonLog() {
  std::error_code ec;
  return fs::exists(fs::symlink_status(DaemonLogPath(), ec)) ? " (see " + DaemonLogPath().string() + ")" : "";
}

/// The identity of the pid file (inode and change time); nullopt when there
/// is no regular file.
std::optional<std::pair<ino_t, int64_t>> PidFileStamp() {
  const platform::ItemInfo info = platform::InspectItem(PidFilePath());
  if (info.kind != platform::ItemKind::Regular) return std::nullopt;
  return std::make_pair(info.inode, info.modified);
}

std::string JoinIds(const std::vector<pid_t>& ids) {
  std::string text;
  for (pid_t id : ids) text += (text.empty() ? "" : " ") + platform::Str(static_cast<int64_t>(id));
  return text;
}

/// Runs `done` until it says yes, sleeping `step` between tries, for at most
/// `timeout` of the process clock: what the tries take counts, and `done`
/// caps a probe of its own by the deadline's time left. False when time ran
/// out, or when the program shuts down or the thread's work is asked to stop
/// (after one last try).
bool WaitUntil(const std::function<bool(const platform::Deadline&)>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const platform::Deadline deadline(timeout);
  for (;;) {
    if (done(deadline)) return true;
    if (deadline.Passed()) return false;
    if (!deadline.Sleep(step)) return done(deadline);
  }
}

/// Whether the daemon answers within the time `deadline` leaves, one probe's
/// limit at the most.
bool AnswersBy(const platform::Deadline& deadline) { return spamd_answers(deadline.Cap(kAnswerProbeTimeout)); }


std::atomic<bool> g_answering{true};  // the last start or reload left a daemon that answers
// Restarts for the daemon's socket made in a row, none of which left a daemon
// that answers, and the tick at which the last one ended.
std::atomic<int32_t> g_socketRestarts{0};
std::atomic<uint32_t> g_lastSocketRestart{0};

/// Notes whether the daemon answers after a start, reload or failed recovery;
/// on a change, says so in the log, the status line and the SpamBox caption.
void ShowAnswering(bool answering) {
  const bool changed = g_answering.exchange(answering) != answering;
  // A start or reload has just emptied the status line: a silent daemon is
  // shown there after each; the log says it once per change. A daemon that
  // a shutdown stopped or kept from starting is no news.
  if ((!changed && answering) || States::ShutdownBegun) return;
  auto status = StatusSurface::Get();
  if (!answering) {
    if (changed) {
      Log(1, "ERROR: No SpamAssassin daemon answers; messages wait for it and are passed on without a spam scan "
             "when it does not come back" + SeeDaemonLog());
    }
    status->SetMessageText("SpamAssassin is not answering");
  } else {
    Log(1, "INFO: The SpamAssassin daemon runs again");  // the start or reload emptied the status line
  }
  status->SetCaption(StatusCaption::SpamBox, SpamAssassinCaption(Vars::SpamAssassinVersion.Get()));
  status->Refresh();
}

/// ShowAnswering for the daemon as it is now; after every start, restart and
/// reload, once it has ended. A daemon that answers ends a row of restarts
/// for its socket.
void ShowWhetherAnswering() {
  const bool answering = DaemonPid() != 0 && spamd_answers();
  if (answering) g_socketRestarts = 0;
  ShowAnswering(answering);
}

void StopLocked();
void StartLocked(int restarts);

/// Stops a running daemon and starts a new one; `restarts` counts the
/// restarts already made in a row by the starts that led here.
void RestartLocked(int restarts) {
  int32_t running = spamd_IsRunning();
  RestartInProgress restart;
  if (running != 0) StopLocked();
  StartLocked(restarts);
}

void StopLocked() {
  Log(3, "Quitting spamd");
  const pid_t pid = DaemonPid();
  std::vector<pid_t> children = pid != 0 ? DaemonChildren(pid) : std::vector<pid_t>{};
  std::vector<pid_t> all;
  if (pid != 0) all.push_back(pid);
  all.insert(all.end(), children.begin(), children.end());
  Log(3, "spamd PID's: " + JoinIds(all));
  if (pid == 0) return;

  // spamd ends its children and removes its pid file and socket on SIGTERM.
  Log(3, "kill -15 " + platform::Str(static_cast<int64_t>(pid)));
  SignalDaemon(SIGTERM);
  auto ended = [](const platform::Deadline&) { return DaemonPid() == 0; };
  if (!WaitUntil(ended, kStopTimeout, kStopStep)) {
    std::vector<pid_t> killed{pid};
    for (pid_t child : children) {
      auto stat = ReadProcStat(child);
      if (platform::ProcessExists(child) && stat && stat->comm.starts_with("spamd")) killed.push_back(child);
    }
    // Its children are in its process group: the group is killed with it.
    Log(3, "kill -9 " + JoinIds(killed));
    SignalDaemon(SIGKILL, true);
    if (!WaitUntil(ended, kStopTimeout, kStopStep)) {
      Log(1, "ERROR: The SpamAssassin daemon (pid " + platform::Str(static_cast<int64_t>(pid)) +
                 ") did not stop");
      return;
    }
  }
  {
    // Ended by us: no loss to report.
    Child& child = TheChild();
    std::lock_guard lock(child.mutex);
    child.noted = true;
  }
  // A killed daemon leaves its pid file and socket behind.
  std::error_code ec;
  if (ReadPidFile() == pid) fs::remove(PidFilePath(), ec);
  fs::remove(SocketPath(), ec);
}

/// Stops a daemon that an earlier run of the program left running, which the
/// pid file names; a pid file that names anything else is removed and nothing
/// is signalled. The leftover and its children are checked and signalled
/// through pidfds, so an id that changes hands meanwhile is never signalled.
void StopLeftoverDaemon() {
  using Kind = Supervision::Named::Kind;
  // After a reload spamd runs as "perl ... spamd <arguments>": its name says
  // little, its arguments name the data tree.
  const Supervision::Named named =
      Supervision::NamedByPidFile(PidFilePath(), kMaxPidFileBytes, DaemonPid(), DaemonUid(), PidFileArgument());
  if (named.kind == Kind::NoFile || named.kind == Kind::Current) return;
  std::error_code ec;
  const pid_t pid = named.pid;
  if (named.kind != Kind::Leftover) {
    fs::remove(PidFilePath(), ec);
    Log(3, PidFilePath().string() + " named no daemon of this program; it was removed");
    return;
  }
  const platform::PinnedProcess& leftover = named.process;
  Log(2, "INFO: Stopping the SpamAssassin daemon an earlier run left running (process " +
             platform::Str(static_cast<int64_t>(pid)) + ")");
  std::vector<platform::PinnedProcess> children;
  for (pid_t id : DaemonChildren(pid)) {
    platform::PinnedProcess child(id);
    if (child.ChildOf(pid)) children.push_back(std::move(child));
  }
  leftover.Signal(SIGTERM);
  if (!leftover.AwaitEnd(kStopTimeout, kStopStep)) {
    leftover.Signal(SIGKILL);
    for (const platform::PinnedProcess& child : children) child.Signal(SIGKILL);
    leftover.AwaitEnd(kStopTimeout, kStopStep);
  }
  if (ReadPidFile() == pid) fs::remove(PidFilePath(), ec);
}

/// How the daemon is run: as the SpamAssassin user, in its own folder, in
/// the foreground as the program's child.
platform::ProcessOptions DaemonOptions() {
  platform::ProcessOptions options = SpamAssassinUserOptions();
  options.workingDirectory = DaemonFolder();
  options.maxOutput = kDaemonOutputLimit;
  // In the foreground spamd writes every log line to standard error as well
  // as to its log file; a pipe nobody drains would stop it. Its standard
  // output stays ours.
  options.mergeStderr = false;
  // The daemon outlives the thread that starts it, never the program.
  options.parentDeathSignal = SIGTERM;
  options.endGroupAtExit = true;
  return options;
}

void StartLocked(int restarts) {
  if (States::ShutdownBegun) {
    Log(3, "The SpamAssassin daemon is not started: the program is shutting down");
    return;
  }
  auto status = StatusSurface::Get();
  int32_t running = spamd_IsRunning();
  if (running != 0) {
    if (restarts < kMaxRestartAttempts) {
      RestartLocked(restarts + 1);
    } else {
      Log(1, "ERROR: The SpamAssassin daemon (pid " + platform::Str(running) + ") could not be stopped after " +
                 platform::Str(static_cast<int64_t>(restarts)) + " restart attempts; it was left running");
    }
    status->Refresh();
    return;
  }

  Supervision::ShowProgress("Starting SpamAssassin...");
  if (auto target = UpdateTarget()) RemoveEmptyUpdateFolder(*target);
  RemoveStaleLocks();
  PrepareDaemonFolder();
  PrepareBayesFolder();

  StopLeftoverDaemon();
  if (!States::DaemonMayStart()) {
    Log(3, "The SpamAssassin daemon is not started: the program is shutting down");
    Supervision::ClearProgress();
    return;
  }
  // The daemon makes its socket anew: whatever stands at its place (a link
  // its user put there, say) goes first, never followed.
  std::error_code removal;
  fs::remove(SocketPath(), removal);

  std::vector<std::string> argv = {SpamdProgram().empty() ? std::string("spamd") : SpamdProgram(),
                                   "-l",
                                   "-x",
                                   "--max-children=15",
                                   "--min-children=10",
                                   "--siteconfigpath=" + Folders::RulesFolder().string(),
                                   PidFileArgument(),
                                   "--socketpath=" + SocketPath().string(),
                                   "--syslog=" + DaemonLogPath().string()};
  for (std::string& argument : RulesPathArguments()) argv.push_back(std::move(argument));
  Log(3, platform::CommandText(argv));
  const platform::ProcessOptions options = DaemonOptions();
  pid_t pid = 0;
  int error = 0;
  {
    Child& child = TheChild();
    std::lock_guard lock(child.mutex);
    child.process.Start(argv, options);
    pid = child.process.Pid();
    error = child.process.Result().error;
    child.noted = pid == 0;
  }
  g_wanted = true;
  if (pid == 0) {
    if (error == ECANCELED) {
      Log(3, "The SpamAssassin daemon is not started: the program is shutting down");
    } else {
      Log(1, "ERROR: Could not run " + argv[0] + ": " + std::strerror(error));
    }
  } else {
    // Answering, or ended while loading.
    auto ready = [](const platform::Deadline& deadline) { return DaemonPid() == 0 || AnswersBy(deadline); };
    const bool settled = WaitUntil(ready, kAnswerTimeout, kPollStep);
    if (const std::optional<std::string> end = TakeEnd()) {
      const std::string output = OutputTail();
      Log(1, "ERROR: The SpamAssassin daemon ended while it started (" + *end + ")" + SeeDaemonLog() +
                 (output.empty() ? "" : ": " + output));
    } else if (!settled && platform::Stopping()) {
      Log(3, "INFO: The start of the SpamAssassin daemon was stopped.");
    } else if (!settled) {
      Log(1, "ERROR: The SpamAssassin daemon did not answer within " +
                 platform::Str(static_cast<int64_t>(kAnswerTimeout.count())) + " seconds of its start" +
                 SeeDaemonLog());
    }
  }
  Supervision::ClearProgress();
}

void SoftRestartLocked() {
  RestartInProgress restart;
  Supervision::ShowProgress("Restarting SpamAssassin...");

  pid_t fromFile = ReadPidFile().value_or(-1);
  int32_t running = spamd_IsRunning();
  if (running == 0) {
    StartLocked(0);
  } else if (running != fromFile) {
    StopLocked();
    StartLocked(0);
  } else {
    // On SIGHUP spamd re-executes itself in place: it removes its pid file
    // and writes it again once it has loaded its configuration and rules.
    const auto before = PidFileStamp();
    Log(3, "kill -1 " + platform::Str(running));
    SignalDaemon(SIGHUP);
    auto reloaded = [running, before](const platform::Deadline& deadline) {
      if (DaemonPid() != running) return true;
      const auto now = PidFileStamp();
      return now && now != before && ReadPidFile() == running && AnswersBy(deadline);
    };
    const bool settled = WaitUntil(reloaded, kAnswerTimeout, kPollStep);
    const std::optional<std::string> end = TakeEnd();
    if (!settled && platform::Stopping()) {
      Log(3, "INFO: The reload of the SpamAssassin daemon was stopped.");
    } else if (end || !settled) {
      Log(1, (end ? "ERROR: The SpamAssassin daemon ended (" + *end + ") while it reloaded its configuration"
                  : "ERROR: The SpamAssassin daemon did not answer within " +
                        platform::Str(static_cast<int64_t>(kAnswerTimeout.count())) +
                        " seconds of reloading its configuration") +
                 SeeDaemonLog() + "; it is started afresh");
      // A reload that went wrong leaves no daemon or a silent one: a fresh
      // start brings it back on what the rules folders hold now.
      StopLocked();
      StartLocked(0);
    }
  }
  Supervision::ClearProgress();
}

std::mutex& RestartDepthMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
int g_restartDepth = 0;  // guarded by RestartDepthMutex()
std::atomic<uint32_t> g_lastRecovery{0};  // tick at which the last recovery ended

/// Whether the back-off after `restarts` made in a row, the last of which
/// ended at tick `last`, has passed.
bool BackOffPassed(int32_t restarts, uint32_t last) {
  const auto rested = static_cast<int32_t>(platform::GetClock().Ticks() - last);
  return restarts <= 0 || rested >= RestartBackoff(restarts).count() * 60;
}

/// Whether the back-off after the recoveries made in a row has passed.
bool RecoveryDue() { return BackOffPassed(States::SpamdRestartAttempts.load(), g_lastRecovery.load()); }

/// Says at once that the daemon ended while the program wanted it, when it
/// has and that was not said yet: one line, and "(Down)" in the caption. The
/// operation mutex is held.
void ReportEndLocked() {
  if (!g_wanted || States::ShutdownBegun) return;
  const std::optional<std::string> end = TakeEnd();
  if (!end) return;
  Log(1, "ERROR: The SpamAssassin daemon stopped (" + *end + "); it is being restarted");
  g_answering = false;
  StatusSurface::Get()->SetCaption(StatusCaption::SpamBox, SpamAssassinCaption(Vars::SpamAssassinVersion.Get()));
}

std::mutex g_recoveryMutex;
platform::JobHandle g_recoveryJob;  // the watcher's last recovery; guarded by g_recoveryMutex

}  // namespace

namespace detail {

pid_t DaemonPid() {
  Child& child = TheChild();
  std::lock_guard lock(child.mutex);
  child.process.Poll();
  return child.process.Pid();
}

platform::PinnedProcess PinDaemon() {
  Child& child = TheChild();
  // The lock keeps the child from being reaped, and its id given away,
  // before the pidfd holds it.
  std::lock_guard lock(child.mutex);
  child.process.Poll();
  return platform::PinnedProcess(child.process.Pid());
}

}  // namespace detail

std::string SpamAssassinCaption(const std::string& version) {
  std::string state = Vars::Prefs().GetText(Pref::Spam_Scanning);
  if (platform::EqualsIgnoreCase(state, "On") && !g_answering) state = "Down";
  return "SpamAssassin " + version + " (" + state + ")";
}

bool DaemonAnswering() { return g_answering.load(); }

void spamd_start() {
  std::lock_guard lock(OperationMutex());
  StartLocked(0);
  ShowWhetherAnswering();
}

void spamd_stop() {
  std::lock_guard lock(OperationMutex());
  g_wanted = false;
  StopLocked();
}

void spamd_restart() {
  std::lock_guard lock(OperationMutex());
  RestartLocked(0);
  ShowWhetherAnswering();
}

void spamd_softrestart() {
  std::lock_guard lock(OperationMutex());
  SoftRestartLocked();
  ShowWhetherAnswering();
}

std::chrono::seconds RestartBackoff(int32_t attempts) {
  if (attempts <= 0) return 0s;
  std::chrono::seconds pause = kRestartBackoff;
  for (int32_t i = 1; i < attempts && pause < kMaxRestartBackoff; ++i) pause *= 2;
  return std::min(pause, kMaxRestartBackoff);
}

bool spamd_recover() {
  if (!RecoveryDue()) {
    ShowAnswering(false);
    return false;
  }
  RestartInProgress restart(std::try_to_lock);
  if (!restart.owns()) return false;
  {
    std::lock_guard lock(OperationMutex());
    // Looked at once the lock is ours: a start, restart or reload that held
    // it may have brought the daemon back, or the shutdown begun.
    if (spamd_status() || !States::DaemonMayStart()) return false;
    ReportEndLocked();
    SoftRestartLocked();
    ShowWhetherAnswering();
  }
  States::SpamdRestartAttempts++;
  g_lastRecovery = platform::GetClock().Ticks();
  return true;
}

bool RestartForSocket(const std::string& reason, const std::string& alert) {
  RestartInProgress restart(std::try_to_lock);
  if (!restart.owns()) return false;
  std::lock_guard lock(OperationMutex());
  if (DaemonPid() == 0 || TakesConnections(OpenSocket())) return false;  // gone, or its socket is back
  // A socket that stays deaf through restarts backs them off as a daemon
  // that stays missing does.
  const int32_t restarts = g_socketRestarts.load();
  if (!BackOffPassed(restarts, g_lastSocketRestart.load())) {
    Log(3, "The SpamAssassin daemon is not restarted for its socket (" + SocketPath().string() + " " + reason +
               ") yet: after " + platform::Str(static_cast<int64_t>(restarts)) +
               " such restarts in a row, the next comes " +
               platform::Str(static_cast<int64_t>(RestartBackoff(restarts).count())) + " seconds after the last");
    return false;
  }
  if (!alert.empty()) Log(1, alert);
  Log(2, "INFO: The SpamAssassin daemon is restarted to make its socket anew (" + SocketPath().string() + " " +
             reason + ")");
  RestartLocked(0);
  g_socketRestarts = restarts + 1;
  ShowWhetherAnswering();
  g_lastSocketRestart = platform::GetClock().Ticks();
  return true;
}

void WatchDaemon() {
  if (!g_wanted || States::ShutdownBegun) return;
  {
    std::unique_lock operation(OperationMutex(), std::try_to_lock);
    if (!operation.owns_lock()) return;  // a start, stop or reload is under way
    ReportEndLocked();
    if (!g_wanted || DaemonPid() != 0) return;
  }
  // Gone: the recovery brings it back, once its back-off has passed.
  if (!RecoveryDue() || States::SARestartInProgress) return;
  std::lock_guard lock(g_recoveryMutex);
  if (g_recoveryJob && !g_recoveryJob->Done()) return;
  g_recoveryJob = platform::StartJob("SpamAssassin recovery", [] { spamd_recover(); });
}

void KillDaemonNow() {
  // Through the child's own signal handle, without a lock and never to a
  // reaped id; the test sender is left out.
  TheChild().process.Signal(SIGKILL, true);
}

RestartInProgress::RestartInProgress() : owns_(true) {
  std::lock_guard lock(RestartDepthMutex());
  ++g_restartDepth;
  States::SARestartInProgress = true;
}

RestartInProgress::RestartInProgress(std::try_to_lock_t) {
  std::lock_guard lock(RestartDepthMutex());
  if (g_restartDepth != 0 || States::SARestartInProgress) return;
  ++g_restartDepth;
  States::SARestartInProgress = true;
  owns_ = true;
}

RestartInProgress::~RestartInProgress() {
  if (!owns_) return;
  std::lock_guard lock(RestartDepthMutex());
  if (--g_restartDepth == 0) States::SARestartInProgress = false;
}

void SetSignalSenderForTests(SignalSender sender) { g_signalSender = sender; }

}  // namespace spamd
