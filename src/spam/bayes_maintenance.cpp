// bayes_maintenance.cpp - sa-learn maintenance runs, the lock clean-up and
// sa-update, and the two threads that run them in sequence.
#include "spam/bayes_maintenance.h"

#include <unistd.h>

#include <atomic>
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

void sa_update() {
  auto status = StatusSurface::Get();
  status->SetProgressVisible(true);
  status->SetMessageText("Updating SA rules...");
  status->Refresh();

  // No --nogpg: sa-update installs only rules signed with a key it trusts.
  std::vector<std::string> argv = {Program("sa-update"), "-D"};
  std::error_code ec;
  const char* keys = std::getenv(kUpdateKeysVariable);
  if (keys != nullptr && *keys != '\0') {
    argv.insert(argv.end(), {"--gpghomedir", keys});
  } else if (fs::is_directory(kDebianUpdateKeys, ec)) {
    argv.insert(argv.end(), {"--gpghomedir", kDebianUpdateKeys});
  }
  const platform::ProcessOptions options = MaintenanceOptions();
  if (auto folder = RulesUpdateFolder()) {
    fs::create_directories(*folder, ec);
    if (options.uid) lchown(folder->c_str(), *options.uid, options.gid.value_or(static_cast<gid_t>(-1)));
    argv.insert(argv.end(), {"--updatedir", folder->string()});
  }
  Log(3, "Updating SpamAssassin: " + platform::CommandText(argv));
  Log(3, platform::CommandText(argv));
  const CommandRun run = RunPolled(argv, options, kUpdatePollStep, kRulesUpdateTimeout, MaintenanceSleep);
  LogRun(run, "SpamAssassin rule update", kRulesUpdateTimeout, {0, kNoNewerRules});
  Log(2, "ACTION: SA rules maintenance completed.");

  status->SetProgressVisible(false);
  status->SetMessageText("");
  status->Refresh();
  if (!run.cutShort) spamd_softrestart();
}

void StartRulesUpdate() { platform::StartJob("SpamAssassin rule update", &sa_update); }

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
