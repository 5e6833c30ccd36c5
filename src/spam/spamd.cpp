// spamd.cpp - the SpamAssassin installation and the program's own spamd.
//
// The daemon is launched with -d, so it detaches and writes its own pid file;
// that file is the only way the daemon is found again, also by a later run of
// the program. A SIGHUP makes spamd re-execute itself under a new process id,
// so a reload waits until the pid file names a new living daemon that answers.
#include "spam/spamd.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/log.h"
#include "core/log_archive.h"
#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace spamd {
namespace {

constexpr std::chrono::milliseconds kPollStep = 250ms;
constexpr std::chrono::milliseconds kStopStep = 100ms;
constexpr std::chrono::seconds kLaunchTimeout = 120s;
constexpr std::chrono::seconds kVersionTimeout = 60s;
// How long a launched daemon may take to write its pid file.
constexpr std::chrono::seconds kPidFileGrace = 5s;
// The part of a lock file read for its holder ("host.pid").
constexpr size_t kMaxLockFileBytes = 1024;

/// One start, stop, restart or reload at a time.
std::mutex& OperationMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

SharedText& SpamdProgramText() {
  static auto* text = new SharedText;
  return *text;
}

std::atomic<SignalSender> g_signalSender{nullptr};

int SendSignal(pid_t pid, int signal) {
  SignalSender sender = g_signalSender.load();
  return sender ? sender(pid, signal) : ::kill(pid, signal);
}

void Log(int32_t level, const std::string& text) { LogModule::WriteLog(level, text); }

/// The first line of a text (up to CR or LF).
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

/// Every line end of a command's output made a blank, trimmed.
std::string OneLine(std::string_view output) {
  return platform::Trim(platform::ReplaceAll(platform::NormalizeLineEndings(output, "\n"), "\n", " "));
}

/// The pid file's process id: nullopt when there is no pid file, 0 when its
/// first line holds no number.
std::optional<pid_t> ReadPidFile() {
  const platform::RegularRead read = platform::ReadRegularFile(PidFilePath(), kMaxPidFileBytes);
  if (read.failure == platform::ReadFailure::NotRegular || read.failure == platform::ReadFailure::TooLarge) {
    // The daemon's user may put anything there: it is removed, never followed.
    ::unlink(PidFilePath().c_str());
    Log(1, "ERROR: " + PidFilePath().string() + " " + read.reason + "; it was removed unread");
    return std::nullopt;
  }
  if (!read.bytes) return std::nullopt;
  return static_cast<pid_t>(platform::ValInt(FirstLine(*read.bytes)));
}

/// Removes what stands where the daemon's log belongs unless it is a regular
/// file (logged at level 1); true when something was removed.
bool RemoveStrangeLog() {
  const platform::ItemKind kind = platform::RemoveUnlessRegular(DaemonLogPath());
  if (kind == platform::ItemKind::Missing) return false;
  Log(1, "ERROR: " + DaemonLogPath().string() + " was " + platform::ItemKindText(kind) + "; it was removed");
  return true;
}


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

/// uid and gid of a user; nullopt when there is no such user.
std::optional<std::pair<uid_t, gid_t>> LookUpUser(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::make_pair(found->pw_uid, found->pw_gid);
}

/// The user SpamAssassin's programs switch to: nullopt when the program does
/// not run as root (nothing to switch) or the user is unknown.
std::optional<std::pair<uid_t, gid_t>> SwitchUser() {
  if (geteuid() != 0) return std::nullopt;
  return LookUpUser(SpamAssassinUser());
}

/// Whether `pid` is a living process called spamd (the daemon, not a child)
/// that runs as the user the daemon is started as.
bool IsDaemonProcess(pid_t pid) {
  if (!platform::ProcessExists(pid) || platform::ProcessName(pid) != "spamd") return false;
  struct stat info {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
  if (geteuid() != 0) return info.st_uid == geteuid();
  auto user = SwitchUser();
  return !user || info.st_uid == user->first;
}

/// The daemon's id without logging: what the pid file names, when it lives.
pid_t DaemonPid() {
  auto pid = ReadPidFile();
  return pid && *pid > 0 && IsDaemonProcess(*pid) ? *pid : 0;
}

/// Gives one item to the user, never following a symbolic link.
bool GiveTo(const fs::path& path, uid_t uid, gid_t gid) { return lchown(path.c_str(), uid, gid) == 0; }

/// Makes the daemon's folder (mode 0700, owned by the SpamAssassin user).
bool PrepareDaemonFolder() {
  std::error_code ec;
  fs::create_directories(DaemonFolder().parent_path(), ec);
  auto user = SwitchUser();
  if (geteuid() == 0 && !user) return false;  // PrepareBayesFolder logs the unknown user
  const platform::FolderResult folder = platform::PrepareFolder(DaemonFolder(), 0700, user);
  if (folder.replaced != platform::ItemKind::Missing) {
    Log(1, "ERROR: " + DaemonFolder().string() + " was " + platform::ItemKindText(folder.replaced) +
               "; it was replaced by a folder");
  }
  if (!folder.ok) {
    Log(1, "ERROR: Could not create the SpamAssassin daemon folder " + DaemonFolder().string());
    return false;
  }
  RemoveStrangeLog();
  if (!user) return true;
  bool ok = true;
  for (const auto& entry : fs::directory_iterator(DaemonFolder(), ec)) {
    ok = GiveTo(entry.path(), user->first, user->second) && ok;
  }
  return ok;
}

/// The "ppid" and "comm" fields of /proc/<pid>/stat.
struct ProcStat {
  pid_t ppid = 0;
  std::string comm;
};

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  auto text = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t open = text->find('(');
  size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // After ") " come the state and the parent's id.
  auto fields = platform::Split(std::string_view(*text).substr(close + 1), " ");
  if (fields.size() < 4) return std::nullopt;
  return ProcStat{static_cast<pid_t>(platform::ValInt(fields[2])), text->substr(open + 1, close - open - 1)};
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

// ---- Installation ----------------------------------------------------------

std::vector<Location> DefaultLocations() {
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  std::string sbin = setting(kSbinVariable);
  std::string bin = setting(kBinVariable);
  // A folder the environment names is the only place looked at, so it can
  // also stand for an installation without SpamAssassin.
  if (!sbin.empty() || !bin.empty()) return {{sbin.empty() ? bin : sbin, bin.empty() ? sbin : bin}};
  return {{"/usr/local/bin", "/usr/local/bin"}, {"/usr/bin", "/usr/bin"}, {"/usr/sbin", "/usr/bin"}};
}

void find_spamassassin() { find_spamassassin_in(DefaultLocations()); }

void find_spamassassin_in(const std::vector<Location>& locations) {
  Setup::SpamAssassinInstalled = false;
  for (const Location& location : locations) {
    fs::path program = location.daemonFolder / "spamd";
    std::error_code ec;
    if (!fs::exists(program, ec)) continue;
    platform::ProcessOptions options;
    options.timeout = kVersionTimeout;
    platform::ProcessResult result = platform::RunProcess({program.string(), "-V"}, options);
    Vars::SpamAssassinVersion.Set(ServerVersionFromOutput(result.output));
    Vars::SpamAssassinPath.Set(location.toolsFolder.string() + "/");
    SpamdProgramText().Set(program.string());
    Setup::SpamAssassinInstalled = true;
    break;
  }
  Log(3, "SpamAssassin Path: " + Vars::SpamAssassinPath.Get());
}

std::string SpamdProgram() { return SpamdProgramText().Get(); }

std::string ServerVersionFromOutput(const std::string& output) {
  size_t at = platform::FindIgnoreCase(output, " version ");
  if (at == std::string::npos) return "";
  return std::string(FirstLine(std::string_view(output).substr(at + 9)));
}

std::string VersionFromOutput(const std::string& output) {
  std::string line = platform::ReplaceFirstIgnoreCase(FirstLine(output), " version ", " ");
  auto fields = platform::Split(platform::Trim(line), " ");
  return fields.size() > 1 ? fields[1] : "";
}

std::string spamassassin_version() {
  std::vector<std::string> argv = {Vars::SpamAssassinPath.Get() + "spamassassin", "-V"};
  Log(3, platform::CommandText(argv));
  platform::ProcessOptions options;
  options.timeout = kVersionTimeout;
  platform::ProcessResult result = platform::RunProcess(argv, options);
  Log(3, OneLine(result.output));
  return VersionFromOutput(result.output);
}

// ---- The daemon's places and user -----------------------------------------

fs::path DaemonFolder() { return Folders::SAFolder() / "spamd"; }
fs::path SocketPath() { return DaemonFolder() / "spamd.sock"; }
fs::path PidFilePath() { return DaemonFolder() / "spamd.pid"; }
fs::path DaemonLogPath() { return DaemonFolder() / "spamd.log"; }

void RotateLog(const std::string& date) {
  const fs::path log = DaemonLogPath();
  std::error_code ec;
  if (RemoveStrangeLog() || !fs::exists(fs::symlink_status(log, ec))) return;
  const fs::path archive = DaemonFolder() / ("spamd-" + date + ".log");
  if (::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) != 0) {
    Log(1, "ERROR: Cannot rename the SpamAssassin daemon's log to " + archive.string() + ": " + std::strerror(errno));
    return;
  }
  // A reload makes spamd open its log file afresh.
  if (spamd_status()) spamd_softrestart();
  LogModule::CompressLog(archive, true);
}

std::optional<fs::path> RulesUpdateFolder() {
  const char* folder = std::getenv(kRulesUpdateVariable);
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return fs::path(folder);
}

std::vector<std::string> RulesPathArguments() {
  auto folder = RulesUpdateFolder();
  if (!folder) return {};
  // spamd refuses to start without rules: the folder counts once it holds a
  // rules file (sa-update leaves one "<channel>.cf" per installed channel).
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    if (entry.path().extension() == ".cf" && entry.is_regular_file(ec)) return {"--configpath=" + folder->string()};
  }
  return {};
}

std::optional<fs::path> UpdateTarget() {
  if (auto folder = RulesUpdateFolder()) return folder;
  // sa-update's help names its default folder: "(default: /var/lib/...)".
  static const std::optional<fs::path> kDefault = []() -> std::optional<fs::path> {
    platform::ProcessOptions options;
    options.timeout = kVersionTimeout;
    const std::string program = Vars::SpamAssassinPath.Get() + "sa-update";
    const std::string help = platform::RunProcess({program, "--help"}, options).output;
    const size_t option = help.find("--updatedir");
    const size_t start = option == std::string::npos ? option : help.find("(default: ", option);
    const size_t end = start == std::string::npos ? start : help.find(')', start);
    if (end == std::string::npos) return std::nullopt;
    const fs::path folder = platform::Trim(help.substr(start + 10, end - start - 10));
    if (!folder.is_absolute() || folder.string().find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return folder;
  }();
  return kDefault;
}

bool HoldsRules(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it.depth() > 1) continue;
    if (it->path().extension() == ".cf" && it->is_regular_file(ec)) return true;
  }
  return false;
}

bool RemoveEmptyUpdateFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || HoldsRules(folder)) return false;
  // Only folders and nothing else: anything else there is not ours to judge.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!fs::is_directory(it->symlink_status(ec))) return false;
  }
  if (ec || fs::remove_all(folder, ec) == 0 || ec) return false;
  Log(1, "INFO: Removed the SpamAssassin update folder " + folder.string() +
             ", which held no rules (a failed rule update left it; SpamAssassin refuses to start with it)");
  return true;
}

std::string SpamAssassinCaption(const std::string& version) {
  std::string state = Vars::Prefs().GetText(Pref::Spam_Scanning);
  if (platform::EqualsIgnoreCase(state, "On") && !g_answering) state = "Down";
  return "SpamAssassin " + version + " (" + state + ")";
}

bool DaemonAnswering() { return g_answering.load(); }

std::string SpamAssassinUser() {
  const char* user = std::getenv(kUserVariable);
  if (user != nullptr && *user != '\0') return user;
  return LookUpUser(kDebianUser) ? kDebianUser : kDefaultUser;
}

platform::ProcessOptions SpamAssassinUserOptions() {
  platform::ProcessOptions options;
  if (auto user = SwitchUser()) {
    LetSpamAssassinUserIn();
    options.uid = user->first;
    options.gid = user->second;
    // The user's own home (often /nonexistent) is no place for SpamAssassin's
    // state; the daemon's folder belongs to that user.
    options.environment.emplace_back("HOME", DaemonFolder().string());
  }
  return options;
}

bool LetSpamAssassinUserRead(const fs::path& folder) {
  auto user = SwitchUser();
  return !user || platform::AllowUser(folder, user->first, platform::kRead | platform::kSearch) != platform::Access::Failed;
}

bool LetSpamAssassinUserIn() {
  auto user = SwitchUser();
  if (!user) return true;
  // The user passes through the data tree to the SpamAssassin folder and
  // reads the rules; no one else gains anything.
  for (const auto& [folder, perms] : {std::pair{Folders::ApplicationDocsFolder(), platform::kSearch},
                                      std::pair{Folders::SAFolder(), platform::kSearch},
                                      std::pair{Folders::RulesFolder(), platform::kRead | platform::kSearch}}) {
    if (platform::AllowUser(folder, user->first, perms) == platform::Access::Failed) {
      Log(1, "ERROR: Could not let the user \"" + SpamAssassinUser() + "\" into " + folder.string() + ": " +
                 std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool PrepareBayesFolder() {
  if (geteuid() != 0) return true;
  auto user = SwitchUser();
  if (!user) {
    Log(1, "ERROR: The user \"" + SpamAssassinUser() + "\" that SpamAssassin runs as does not exist");
    return false;
  }
  if (!LetSpamAssassinUserIn()) return false;
  // The folder is that user's: the walk goes by descriptor, so a folder it
  // swaps for a link never leads root elsewhere.
  if (!platform::GiveTree(Folders::BayesFolder(), *user)) {
    Log(1, "ERROR: Could not give the Bayes folder to the user \"" + SpamAssassinUser() + "\"");
    return false;
  }
  return true;
}

std::optional<pid_t> LockHolder(const std::string& content) {
  std::string line = platform::Trim(FirstLine(content));
  size_t dot = line.rfind('.');
  std::string digits = dot == std::string::npos ? line : line.substr(dot + 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  pid_t pid = static_cast<pid_t>(std::stol(digits));
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

void RemoveStaleLocks() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Folders::BayesFolder(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("bayes.lock") && !name.starts_with("autowhitelist.lock")) continue;
    // SpamAssassin writes "host.pid" into its lock files; the temporary ones
    // also carry it in their names ("bayes.lock.host.pid").
    // The folder is the SpamAssassin user's: only a regular file is read, and
    // only its beginning.
    const auto content = platform::ReadRegularFile(entry.path(), kMaxLockFileBytes, true).bytes;
    std::optional<pid_t> holder = content ? LockHolder(*content) : std::nullopt;
    if (!holder) holder = LockHolder(name);
    if (holder && platform::ProcessExists(*holder)) continue;
    std::error_code removeError;
    if (fs::remove(entry.path(), removeError)) Log(3, "rm " + entry.path().string());
  }
}

// ---- Probe -----------------------------------------------------------------

int32_t spamd_IsRunning() {
  pid_t pid = DaemonPid();
  Log(3, "spamd PID's: " + (pid != 0 ? platform::Str(static_cast<int64_t>(pid)) : std::string()));
  return pid;
}

bool spamd_status() { return spamd_IsRunning() != 0; }

bool spamd_answers() {
  std::string path = SocketPath().string();
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    static constexpr std::string_view kPing = "PING SPAMC/1.5\r\n\r\n";
    if (send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kPing.size())) {
      char buffer[256];
      ssize_t got;
      while (reply.size() < 1024 && (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  close(fd);
  return reply.starts_with("SPAMD/") && reply.find("PONG") != std::string::npos;
}

std::vector<pid_t> DaemonChildren(pid_t pid) {
  std::vector<pid_t> children;
  if (pid <= 0) return children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t id = static_cast<pid_t>(platform::ValInt(name));
    auto stat = ReadProcStat(id);
    if (stat && stat->ppid == pid && stat->comm.starts_with("spamd") && platform::ProcessExists(id)) {
      children.push_back(id);
    }
  }
  return children;
}

void KillDaemonNow() {
  const pid_t pid = DaemonPid();
  if (pid == 0) return;
  const std::vector<pid_t> children = DaemonChildren(pid);
  SendSignal(pid, SIGKILL);
  for (pid_t child : children) SendSignal(child, SIGKILL);
}

// ---- Control ---------------------------------------------------------------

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
