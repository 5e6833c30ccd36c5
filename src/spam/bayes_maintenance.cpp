// bayes_maintenance.cpp - sa-learn maintenance runs, the lock clean-up and
// sa-update, and the two threads that run them in sequence.
#include "spam/bayes_maintenance.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "platform/jobs.h"
#include "spam/sa_command.h"
#include "spam/spamd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace spamd {
namespace {

constexpr std::chrono::milliseconds kLearnPollStep = 500ms;
constexpr std::chrono::milliseconds kUpdatePollStep = 100ms;
/// Output kept of one run for its log line (-D makes it long).
constexpr size_t kMaxLoggedOutput = 1024 * 1024;
/// sa-update's exit status when no newer rules were found.
constexpr int kNoNewerRules = 1;

void Log(int32_t level, const std::string& text) { LogModule::WriteLog(level, text); }

/// A waiting pass of a maintenance run; false once its job is asked to stop.
bool MaintenanceSleep(std::chrono::milliseconds step) { return ClockSleep(step); }

/// Options for a SpamAssassin maintenance program: SpamAssassin's user under
/// root, a bounded output.
platform::ProcessOptions MaintenanceOptions() {
  platform::ProcessOptions options = SpamAssassinUserOptions();
  options.maxOutput = kMaxLoggedOutput;
  return options;
}

std::string SiteConfig() { return "--siteconfigpath=" + Folders::RulesFolder().string(); }

std::string Program(const char* name) { return Vars::SpamAssassinPath.Get() + name; }

/// Logs a finished run's output (3) and, when it failed, what failed (1).
void LogRun(const CommandRun& run, const std::string& what, std::chrono::milliseconds limit,
            std::initializer_list<int> accepted = {0}) {
  const std::string output = platform::Trim(run.result.output);
  if (!output.empty()) Log(3, output);
  const std::string failure = FailureText(run, limit, accepted);
  if (!failure.empty()) Log(1, "ERROR: " + what + " failed (" + failure + ")");
}

std::mutex& FlagMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
int g_maintenanceDepth = 0;  // guarded by FlagMutex()

}  // namespace

void expire_bayes() {
  const std::vector<std::string> argv = {Program("sa-learn"), "-D", "--force-expire", "--progress", "--sync",
                                         SiteConfig()};
  Log(3, platform::CommandText(argv));
  platform::AsyncProcess runner;
  runner.Start(argv, MaintenanceOptions());
  Log(2, "ACTION: Bayes database maintenance triggered.");
  LogRun(WaitPolled(runner, kLearnPollStep, kExpireTimeout, MaintenanceSleep), "Bayes database maintenance", kExpireTimeout);
}

void bayes_sync() {
  const std::vector<std::string> argv = {Program("sa-learn"), "--sync", SiteConfig()};
  Log(3, platform::CommandText(argv));
  auto runner = std::make_shared<platform::AsyncProcess>();
  runner->Start(argv, MaintenanceOptions());
  Log(2, "ACTION: Bayes database synchronization triggered.");
  platform::StartJob("Bayes database synchronization", [runner] {
    LogRun(WaitPolled(*runner, kLearnPollStep, kSyncTimeout, MaintenanceSleep), "Bayes database synchronization", kSyncTimeout);
  });
}

void bayes_cleanup() {
  Log(3, "Removing stale lock files from " + Folders::BayesFolder().string());
  RemoveStaleLocks();
}

namespace {

/// Makes a folder tree SpamAssassin's user's when its programs run as that user.
void GiveTreeTo(const fs::path& folder, const platform::ProcessOptions& options) {
  if (!options.uid) return;
  const gid_t gid = options.gid.value_or(static_cast<gid_t>(-1));
  lchown(folder.c_str(), *options.uid, gid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    lchown(it->path().c_str(), *options.uid, gid);
  }
}

/// Copies a rules tree (folders and regular files only, links never
/// followed), keeping modes and owners. False on any failure.
bool CopyRules(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return false;
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0 || chmod(to.c_str(), info.st_mode & 07777) != 0) return false;
  lchown(to.c_str(), info.st_uid, info.st_gid);
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    const fs::file_status status = entry.symlink_status(ec);
    if (fs::is_directory(status)) {
      if (!CopyRules(entry.path(), target)) return false;
    } else if (fs::is_regular_file(status)) {
      if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec)) return false;
      struct stat file {};
      if (lstat(entry.path().c_str(), &file) == 0) lchown(target.c_str(), file.st_uid, file.st_gid);
    }
  }
  return !ec;
}

void RemoveTree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

/// Puts `fresh` in the place of `target` in one step; what was there (if
/// anything) ends up at `previous`. False when nothing changed.
bool SwapIntoPlace(const fs::path& fresh, const fs::path& target, const fs::path& previous) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return ::rename(fresh.c_str(), target.c_str()) == 0;
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return false;
  return ::rename(fresh.c_str(), previous.c_str()) == 0;
}

/// What one rule update did.
struct RulesUpdate {
  bool installed = false;
  fs::path target;    ///< where the rules were installed
  fs::path previous;  ///< the rules they replaced ("" when there were none)
};

/// Runs sa-update into the staging folder, seeded with the installed rules so
/// that it can tell when nothing newer exists, checks the result with
/// spamassassin --lint, and only then swaps it into place whole. Whatever
/// fails, the installed rules stay as they were.
RulesUpdate UpdateRules(const std::vector<std::string>& gpgArguments, const platform::ProcessOptions& options) {
  RulesUpdate update;
  const std::optional<fs::path> target = UpdateTarget();
  const fs::path staging = Folders::SAFolder() / "RulesUpdate";
  RemoveTree(staging);
  std::error_code ec;
  if (!target || !target->has_parent_path()) {
    Log(1, "ERROR: SpamAssassin rule update failed (the folder of SpamAssassin's rule updates is not known); "
           "the rules in use are kept");
    return update;
  }
  if (HoldsRules(*target) ? !CopyRules(*target, staging) : !fs::create_directory(staging, ec)) {
    Log(1, "ERROR: SpamAssassin rule update failed (" + staging.string() + " could not be prepared); the rules in " +
               "use are kept");
    RemoveTree(staging);
    return update;
  }
  chmod(staging.c_str(), 0700);
  GiveTreeTo(staging, options);

  std::vector<std::string> argv = {Program("sa-update"), "-D"};
  argv.insert(argv.end(), gpgArguments.begin(), gpgArguments.end());
  argv.insert(argv.end(), {"--updatedir", staging.string()});
  Log(3, "Updating SpamAssassin: " + platform::CommandText(argv));
  Log(3, platform::CommandText(argv));
  const CommandRun run = RunPolled(argv, options, kUpdatePollStep, kRulesUpdateTimeout, MaintenanceSleep);
  const std::string output = platform::Trim(run.result.output);
  if (!output.empty()) Log(3, output);
  const std::string failure = FailureText(run, kRulesUpdateTimeout, {0, kNoNewerRules});
  if (!failure.empty() || run.result.exitStatus == kNoNewerRules) {
    if (failure.empty()) {
      Log(2, "INFO: No newer SpamAssassin rules were found; the rules in use are kept");
    } else {
      Log(1, "ERROR: SpamAssassin rule update failed (" + failure + "); the rules in use are kept");
    }
    RemoveTree(staging);
    return update;
  }

  // Installed only when whole: rules present and accepted by SpamAssassin.
  std::string problem;
  if (!HoldsRules(staging)) {
    problem = "sa-update left no rules file";
  } else {
    const std::vector<std::string> lint = {Program("spamassassin"), "--lint", "--configpath=" + staging.string(),
                                           SiteConfig()};
    Log(3, platform::CommandText(lint));
    const CommandRun check = RunPolled(lint, options, kUpdatePollStep, kRulesUpdateTimeout, MaintenanceSleep);
    const std::string lintOutput = platform::Trim(check.result.output);
    if (!lintOutput.empty()) Log(3, lintOutput);
    problem = FailureText(check, kRulesUpdateTimeout);
    if (!problem.empty()) {
      problem = "the new rules fail spamassassin --lint: " + problem + ": " +
                platform::HeaderSafe(lintOutput.substr(0, 500), 500);
    }
  }
  const fs::path fresh = target->parent_path() / ("." + target->filename().string() + ".new");
  const fs::path previous = target->parent_path() / ("." + target->filename().string() + ".old");
  RemoveTree(fresh);
  RemoveTree(previous);
  if (problem.empty()) {
    fs::create_directories(target->parent_path(), ec);
    // A rename within one file system, else a copy next to the target.
    if (::rename(staging.c_str(), fresh.c_str()) != 0 && !CopyRules(staging, fresh)) {
      problem = "the rules could not be copied to " + fresh.string();
    } else if (!SwapIntoPlace(fresh, *target, previous)) {
      problem = std::string("the rules could not be moved into ") + target->string() + ": " + std::strerror(errno);
    }
  }
  RemoveTree(staging);
  RemoveTree(fresh);
  if (!problem.empty()) {
    Log(1, "ERROR: SpamAssassin rule update failed (" + problem + "); the rules in use are kept");
    return update;
  }
  Log(2, "INFO: New SpamAssassin rules were installed in " + target->string());
  update.installed = true;
  update.target = *target;
  if (fs::exists(previous, ec)) update.previous = previous;
  return update;
}

/// After new rules: reloads the daemon, and when it does not answer on them
/// puts the previous rules back and has it started on those.
void ReloadOntoNewRules(const RulesUpdate& update) {
  spamd_softrestart();
  if (DaemonAnswering()) {
    RemoveTree(update.previous);
    return;
  }
  const fs::path failed = update.target.parent_path() / ("." + update.target.filename().string() + ".failed");
  RemoveTree(failed);
  // Without earlier updates the last good rules are the installation's own.
  const bool back = update.previous.empty() ? ::rename(update.target.c_str(), failed.c_str()) == 0
                                            : SwapIntoPlace(update.previous, update.target, failed);
  if (!back) {
    Log(1, "ERROR: The previous SpamAssassin rules could not be put back in " + update.target.string() + ": " +
               std::strerror(errno));
    return;
  }
  RemoveTree(failed);
  Log(1, "ERROR: SpamAssassin did not answer on the new rules; the previous rules were put back");
  auto status = StatusSurface::Get();
  spamd_restart();
  if (DaemonAnswering()) {
    status->SetMessageText("SpamAssassin rules update undone");
    status->Refresh();
  }
}

}  // namespace

void sa_update() {
  auto status = StatusSurface::Get();
  status->SetProgressVisible(true);
  status->SetMessageText("Updating SA rules...");
  status->Refresh();

  // No --nogpg: sa-update installs only rules signed with a key it trusts.
  std::vector<std::string> gpg;
  std::error_code ec;
  const char* keys = std::getenv(kUpdateKeysVariable);
  if (keys != nullptr && *keys != '\0') {
    gpg = {"--gpghomedir", keys};
  } else if (fs::is_directory(kDebianUpdateKeys, ec)) {
    gpg = {"--gpghomedir", kDebianUpdateKeys};
  }
  const RulesUpdate update = UpdateRules(gpg, MaintenanceOptions());
  Log(2, "ACTION: SA rules maintenance completed.");

  status->SetProgressVisible(false);
  status->SetMessageText("");
  status->Refresh();
  // Only new rules that passed their check are loaded; the daemon keeps
  // running on the old ones otherwise.
  if (update.installed && !platform::Stopping()) ReloadOntoNewRules(update);
}

BayesMaintenanceFlag::BayesMaintenanceFlag() {
  std::lock_guard lock(FlagMutex());
  ++g_maintenanceDepth;
  States::BayesMaintenanceInProgress = true;
}

BayesMaintenanceFlag::~BayesMaintenanceFlag() {
  std::lock_guard lock(FlagMutex());
  if (--g_maintenanceDepth == 0) States::BayesMaintenanceInProgress = false;
}

}  // namespace spamd

void SAUpdateThread::Event_Run() {
  spamd::expire_bayes();
  spamd::bayes_cleanup();
  spamd::sa_update();
}

void SAUpdateThread::Start() {
  platform::StartJob("SAUpdateThread", [] { SAUpdateThread().Event_Run(); });
}

void BayesMaintenanceThread::Event_Run() {
  spamd::BayesMaintenanceFlag flag;
  spamd::bayes_sync();
  spamd::expire_bayes();
}

void BayesMaintenanceThread::Start() {
  platform::StartJob("BayesMaintenanceThread", [] { BayesMaintenanceThread().Event_Run(); });
}
