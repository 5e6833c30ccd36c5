// spamd_control.cpp - starting, stopping, restarting, reloading and
// recovering the program's own spamd, one operation at a time, and the
// RestartInProgress flag that marks a restart or reload under way.
//
// The daemon is launched with -d, so it detaches and writes its own pid file;
// that file is the only way the daemon is found again, also by a later run of
// the program. A SIGHUP makes spamd re-execute itself under a new process id,
// so a reload waits until the pid file names a new living daemon that answers.
#include "spam/spamd.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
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
constexpr std::chrono::seconds kLaunchTimeout = 120s;
// How long a launched daemon may take to write its pid file.
constexpr std::chrono::seconds kPidFileGrace = 5s;

/// One start, stop, restart or reload at a time.
std::mutex& OperationMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::atomic<SignalSender> g_signalSender{nullptr};

std::string JoinIds(const std::vector<pid_t>& ids) {
  std::string text;
  for (pid_t id : ids) text += (text.empty() ? "" : " ") + platform::Str(static_cast<int64_t>(id));
  return text;
}

/// Runs `done` until it says yes, sleeping `step` between tries through the
/// process clock, for at most `timeout`. False when time ran out or the
/// program is shutting down.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  auto& clock = platform::GetClock();
  for (std::chrono::milliseconds waited{0};; waited += step) {
    if (done()) return true;
    if (waited >= timeout) return false;
    if (!clock.Sleep(step)) return done();
  }
}

std::atomic<bool> g_answering{true};  // the last start or reload left a daemon that answers

/// Notes whether the daemon answers after a start, reload or failed recovery;
/// on a change, says so in the log, the status line and the SpamBox caption.
void ShowAnswering(bool answering) {
  const bool changed = g_answering.exchange(answering) != answering;
  // A start or reload has just emptied the status line: a silent daemon is
  // shown there after each; the log says it once per change.
  if (!changed && answering) return;
  auto status = StatusSurface::Get();
  if (!answering) {
    if (changed) {
      Log(1, "ERROR: No SpamAssassin daemon answers; messages wait for it and are passed on without a spam scan "
             "when it does not come back (see " + DaemonLogPath().string() + ")");
    }
    status->SetMessageText("SpamAssassin is not answering");
  } else {
    Log(1, "INFO: The SpamAssassin daemon answers again");  // the start or reload emptied the status line
  }
  status->SetCaption(StatusCaption::SpamBox, SpamAssassinCaption(Vars::SpamAssassinVersion.Get()));
  status->Refresh();
}

/// ShowAnswering for the daemon as it is now; after every start, restart and
/// reload, once it has ended.
void ShowWhetherAnswering() { ShowAnswering(DaemonPid() != 0 && spamd_answers()); }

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
  pid_t pid = DaemonPid();
  std::vector<pid_t> children = pid != 0 ? DaemonChildren(pid) : std::vector<pid_t>{};
  std::vector<pid_t> all;
  if (pid != 0) all.push_back(pid);
  all.insert(all.end(), children.begin(), children.end());
  Log(3, "spamd PID's: " + JoinIds(all));
  if (pid == 0) return;

  // spamd ends its children and removes its pid file and socket on SIGTERM.
  Log(3, "kill -15 " + platform::Str(static_cast<int64_t>(pid)));
  SendSignal(pid, SIGTERM);
  auto ended = [pid] { return !platform::ProcessExists(pid); };
  if (WaitUntil(ended, kStopTimeout, kStopStep)) return;

  std::vector<pid_t> killed{pid};
  for (pid_t child : children) {
    auto stat = ReadProcStat(child);
    if (platform::ProcessExists(child) && stat && stat->comm.starts_with("spamd")) killed.push_back(child);
  }
  Log(3, "kill -9 " + JoinIds(killed));
  for (pid_t id : killed) SendSignal(id, SIGKILL);
  if (!WaitUntil(ended, kStopTimeout, kStopStep)) {
    Log(1, "ERROR: The SpamAssassin daemon (pid " + platform::Str(static_cast<int64_t>(pid)) +
               ") did not stop");
    return;
  }
  // A killed daemon leaves its pid file and socket behind.
  std::error_code ec;
  if (ReadPidFile() == pid) fs::remove(PidFilePath(), ec);
  fs::remove(SocketPath(), ec);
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

  status->SetProgressVisible(true);
  status->SetMessageText("Starting SpamAssassin...");
  status->Refresh();
  if (auto target = UpdateTarget()) RemoveEmptyUpdateFolder(*target);
  RemoveStaleLocks();
  PrepareDaemonFolder();
  PrepareBayesFolder();

  std::vector<std::string> argv = {SpamdProgram().empty() ? std::string("spamd") : SpamdProgram(),
                                   "-d",
                                   "-l",
                                   "-x",
                                   "--max-children=15",
                                   "--min-children=10",
                                   "--siteconfigpath=" + Folders::RulesFolder().string(),
                                   "--pidfile=" + PidFilePath().string(),
                                   "--socketpath=" + SocketPath().string(),
                                   "--syslog=" + DaemonLogPath().string()};
  for (std::string& argument : RulesPathArguments()) argv.push_back(std::move(argument));
  Log(3, platform::CommandText(argv));
  platform::ProcessOptions options = SpamAssassinUserOptions();
  options.timeout = kLaunchTimeout;
  options.workingDirectory = DaemonFolder();
  options.stop = platform::ThisThreadStop();
  platform::ProcessResult launch = platform::RunProcess(argv, options);
  std::string output = platform::Trim(launch.output);
  if (launch.stopped) {
    // The program is shutting down; a daemon that detached meanwhile is
    // stopped with the others by its pid file.
    Log(3, "INFO: The start of the SpamAssassin daemon was stopped.");
  } else if (!launch.started) {
    Log(1, "ERROR: Could not run " + argv[0] + ": " + std::strerror(launch.error));
  } else if (launch.exitStatus != 0) {
    // The launcher itself failed (a bad option, a configuration it refused):
    // no daemon is coming.
    Log(1, "ERROR: The SpamAssassin daemon could not be started (" + argv[0] + " ended with " +
               (launch.termSignal != 0 ? "signal " + platform::Str(launch.termSignal)
                                       : "exit status " + platform::Str(launch.exitStatus)) +
               "): " + OneLine(output.substr(0, 2000)));
  } else {
    if (!output.empty()) Log(3, output);
    // spamd writes its pid file before it detaches; a pid file that names no
    // living process (or none after a grace) means the daemon died loading.
    auto& clock = platform::GetClock();
    const uint32_t launched = clock.Ticks();
    bool died = false;
    auto ready = [&] {
      const std::optional<pid_t> named = ReadPidFile();
      const bool graceOver = static_cast<int32_t>(clock.Ticks() - launched) > kPidFileGrace.count() * 60;
      if ((named && !platform::ProcessExists(*named)) || (!named && graceOver)) {
        died = DaemonPid() == 0;
        if (died) return true;
      }
      return DaemonPid() != 0 && spamd_answers();
    };
    if (!WaitUntil(ready, kAnswerTimeout, kPollStep)) {
      Log(1, "ERROR: The SpamAssassin daemon did not answer within " +
                 platform::Str(static_cast<int64_t>(kAnswerTimeout.count())) + " seconds of its start (see " +
                 DaemonLogPath().string() + ")");
    } else if (died) {
      Log(1, "ERROR: The SpamAssassin daemon ended while it started (see " + DaemonLogPath().string() + ")");
    }
  }
  status->SetProgressVisible(false);
  status->SetMessageText("");
  status->Refresh();
}

void SoftRestartLocked() {
  RestartInProgress restart;
  auto status = StatusSurface::Get();
  status->SetProgressVisible(true);
  status->SetMessageText("Restarting SpamAssassin...");
  status->Refresh();

  pid_t fromFile = ReadPidFile().value_or(-1);
  int32_t running = spamd_IsRunning();
  if (running == 0) {
    StartLocked(0);
  } else if (running != fromFile) {
    StopLocked();
    StartLocked(0);
  } else {
    // On SIGHUP spamd re-reads its configuration and rules and comes back
    // under a new process id, which it writes to the pid file.
    Log(3, "kill -1 " + platform::Str(running));
    SendSignal(running, SIGHUP);
    auto reloaded = [running] {
      pid_t now = DaemonPid();
      return now != 0 && now != running && spamd_answers();
    };
    if (!WaitUntil(reloaded, kAnswerTimeout, kPollStep)) {
      Log(1, "ERROR: The SpamAssassin daemon did not answer within " +
                 platform::Str(static_cast<int64_t>(kAnswerTimeout.count())) +
                 " seconds of reloading its configuration (see " + DaemonLogPath().string() +
                 "); it is started afresh");
      // A reload that went wrong leaves no daemon or a silent one: a fresh
      // start brings it back on what the rules folders hold now.
      StopLocked();
      StartLocked(0);
    }
  }
  status->SetProgressVisible(false);
  status->SetMessageText("");
  status->Refresh();
}

std::mutex& RestartDepthMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
int g_restartDepth = 0;  // guarded by RestartDepthMutex()
std::atomic<uint32_t> g_lastRecovery{0};  // tick at which the last recovery ended

}  // namespace

namespace detail {

int SendSignal(pid_t pid, int signal) {
  SignalSender sender = g_signalSender.load();
  return sender ? sender(pid, signal) : ::kill(pid, signal);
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
  const int32_t attempts = States::SpamdRestartAttempts.load();
  const auto rested = static_cast<int32_t>(platform::GetClock().Ticks() - g_lastRecovery.load());
  if (attempts > 0 && rested < RestartBackoff(attempts).count() * 60) {
    ShowAnswering(false);
    return false;
  }
  RestartInProgress restart(std::try_to_lock);
  if (!restart.owns()) return false;
  if (spamd_status()) return false;  // another scanner's restart has just ended
  {
    std::lock_guard lock(OperationMutex());
    SoftRestartLocked();
    ShowWhetherAnswering();
  }
  States::SpamdRestartAttempts++;
  g_lastRecovery = platform::GetClock().Ticks();
  return true;
}

bool spamd_softrestart_if_idle() {
  RestartInProgress restart(std::try_to_lock);
  if (!restart.owns()) return false;
  spamd_softrestart();
  return true;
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
