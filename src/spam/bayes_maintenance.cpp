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
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "platform/trees.h"
#include "platform/jobs.h"
#include "spam/sa_command.h"
#include "spam/rules_tool/rules_tool.h"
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
/// root (with the proxy settings when it `downloads`), a bounded output.
platform::ProcessOptions MaintenanceOptions(bool downloads = false) {
  platform::ProcessOptions options = SpamAssassinUserOptions(downloads);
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

/// One step of the rule update run as SpamAssassin's user (or the program's
/// own): a sub-command of quorvane-rules, or a SpamAssassin program.
class UpdateSteps {
 public:
  UpdateSteps(fs::path tool, platform::ProcessOptions options, platform::ProcessOptions downloads)
      : tool_(std::move(tool)), options_(std::move(options)), downloads_(std::move(downloads)) {}

  /// Runs one step; a step that `downloads` takes the proxy settings along.
  CommandRun Run(const std::vector<std::string>& argv, bool downloads = false) const {
    Log(3, platform::CommandText(argv));
    CommandRun run =
        RunPolled(argv, downloads ? downloads_ : options_, kUpdatePollStep, kRulesUpdateTimeout, MaintenanceSleep);
    const std::string output = platform::Trim(run.result.output);
    if (!output.empty()) Log(3, output);
    return run;
  }

  /// A sub-command of the tool: "" when it ended with one of the accepted
  /// statuses, else why not (the tool's own reason when it gave one). `said`
  /// takes what the tool printed, whatever the status.
  std::string Tool(std::vector<std::string> arguments, std::initializer_list<int> accepted = {0},
                   int* status = nullptr, std::string* said = nullptr) const {
    arguments.insert(arguments.begin(), tool_.string());
    const CommandRun run = Run(arguments);
    if (status != nullptr) *status = run.result.exitStatus;
    const std::string failure = FailureText(run, kRulesUpdateTimeout, accepted);
    const std::string reason = platform::HeaderSafe(platform::Trim(run.result.output).substr(0, 500), 500);
    if (said != nullptr) *said = reason;
    return failure.empty() || reason.empty() ? failure : reason;
  }

  const platform::ProcessOptions& options() const { return options_; }

 private:
  fs::path tool_;
  platform::ProcessOptions options_;
  platform::ProcessOptions downloads_;
};

/// What sa-update's exit status means, after "it ended with exit status N".
std::string UpdateFailureText(const CommandRun& run, const std::string& failure) {
  const int status = run.result.exitStatus;
  if (run.timedOut || run.cutShort || status < 4) return failure;
  if (status == 4) return failure + ": no update could be downloaded, the update channel could not be reached";
  return failure + ": the updates could not be downloaded or unpacked";
}

/// What one rule update did.
struct RulesUpdate {
  bool installed = false;
  fs::path target;  ///< where the rules were installed
  /// Where the rules they replaced wait beside them: "old" (".<name>.old"),
  /// "new" (".<name>.new", where the tool had to leave them) or "none".
  std::string previous = "none";
  std::optional<UpdateSteps> steps;

  /// The folder that holds the replaced rules.
  fs::path PreviousFolder() const {
    return target.parent_path() / ("." + target.filename().string() + "." + previous);
  }
};

/// Runs sa-update into the staging folder, seeded with the installed rules so
/// that it can tell when nothing newer exists, checks the result with
/// spamassassin --lint, and only then swaps it into place whole. Whatever
/// fails, the installed rules stay as they were. Every step inside
/// SpamAssassin's trees runs as SpamAssassin's user: the staging folder is
/// that user's, in the root-owned SpamAssassin folder of the data tree.
RulesUpdate UpdateRules(const std::vector<std::string>& gpgArguments, const platform::ProcessOptions& options,
                        const platform::ProcessOptions& downloads) {
  RulesUpdate update;
  auto fail = [&](const std::string& problem) {
    Log(1, "ERROR: SpamAssassin rule update failed (" + problem + "); the rules in use are kept");
    return update;
  };
  const std::optional<fs::path> target = UpdateTarget();
  if (!target || !target->has_parent_path()) return fail("the folder of SpamAssassin's rule updates is not known");
  std::string problem;
  const std::optional<fs::path> tool = RulesToolFor(options, problem);
  if (!tool) return fail(problem);
  const UpdateSteps steps(*tool, options, downloads);

  // The container is root's to make (its parent is root's); what is inside
  // it is that user's to fill and empty.
  const fs::path container = Folders::SAFolder() / "RulesUpdate";
  const fs::path staging = container / "staging";
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (options.uid) owner = std::make_pair(*options.uid, options.gid.value_or(static_cast<gid_t>(-1)));
  const platform::FolderResult made = platform::PrepareFolder(container, 0700, owner);
  if (!made.ok) return fail(container.string() + " could not be prepared: " + std::strerror(errno));
  auto finish = [&] {
    steps.Tool({"remove", staging.string()});
    ::rmdir(container.c_str());
  };
  if (problem = steps.Tool({"seed", target->string(), staging.string()}); !problem.empty()) {
    finish();
    return fail(staging.string() + " could not be prepared: " + problem);
  }

  std::vector<std::string> argv = {Program("sa-update"), "-D"};
  argv.insert(argv.end(), gpgArguments.begin(), gpgArguments.end());
  argv.insert(argv.end(), {"--updatedir", staging.string()});
  Log(3, "Updating SpamAssassin: " + platform::CommandText(argv));
  const CommandRun run = steps.Run(argv, true);
  const std::string failure = FailureText(run, kRulesUpdateTimeout, {0, kNoNewerRules});
  if (!failure.empty() || run.result.exitStatus == kNoNewerRules) {
    finish();
    if (failure.empty()) {
      Log(2, "INFO: No newer SpamAssassin rules were found; the rules in use are kept");
      return update;
    }
    return fail(UpdateFailureText(run, failure));
  }

  // Installed only when whole: rules present and accepted by SpamAssassin.
  int status = 0;
  if (problem = steps.Tool({"holds-rules", staging.string()}, {rules_tool::kToolDone, rules_tool::kToolNo}, &status);
      problem.empty() && status == rules_tool::kToolNo) {
    problem = "sa-update left no rules file";
  }
  if (problem.empty()) {
    const CommandRun check = steps.Run(
        {Program("spamassassin"), "--lint", "--configpath=" + staging.string(), SiteConfig()});
    problem = FailureText(check, kRulesUpdateTimeout);
    if (!problem.empty()) {
      problem = "the new rules fail spamassassin --lint: " + problem + ": " +
                platform::HeaderSafe(platform::Trim(check.result.output).substr(0, 500), 500);
    }
  }
  std::string said;
  if (problem.empty()) {
    problem = steps.Tool({"install", staging.string(), target->string()},
                         {rules_tool::kToolDone, rules_tool::kInstalledFirst, rules_tool::kInstalledPreviousLeft},
                         &status, &said);
  }
  finish();
  if (!problem.empty()) return fail(problem);
  // From the exchange on the new rules are the ones in place, whatever
  // became of the old ones.
  Log(2, "INFO: New SpamAssassin rules were installed in " + target->string());
  update.installed = true;
  update.target = *target;
  update.previous = status == rules_tool::kToolDone ? "old" : status == rules_tool::kInstalledFirst ? "none" : "new";
  update.steps = steps;
  if (status == rules_tool::kInstalledPreviousLeft) {
    Log(1, "WARNING: The SpamAssassin rules that the new ones replaced were left behind: " + said);
  }
  return update;
}

/// After new rules: reloads the daemon, and when it does not answer on them
/// puts the previous rules back and has it started on those.
void ReloadOntoNewRules(const RulesUpdate& update) {
  spamd_softrestart();
  if (DaemonAnswering()) {
    if (update.previous != "none") update.steps->Tool({"remove", update.PreviousFolder().string()});
    return;
  }
  const std::string problem = update.steps->Tool({"put-back", update.target.string(), update.previous});
  if (!problem.empty()) {
    Log(1, "ERROR: The previous SpamAssassin rules could not be put back in " + update.target.string() + ": " +
               problem);
    return;
  }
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
  const RulesUpdate update = UpdateRules(gpg, MaintenanceOptions(), MaintenanceOptions(true));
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
