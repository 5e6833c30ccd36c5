// bayes_maintenance.cpp - sa-learn maintenance runs, the lock clean-up and
// sa-update, and the two threads that run them in sequence.
#include "spam/bayes_maintenance.h"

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

/// How a sub-command of quorvane-rules ended.
struct ToolRun {
  /// "" when it ended with one of the accepted statuses, else why not (the
  /// tool's own reason when it printed one).
  std::string failure;
  int status = -1;
  /// It ended by itself with an accepted status or its failure status:
  /// its status says what it did. Not so after a signal, the time limit, a
  /// stop or a status it never gives, when it may have done any part.
  bool told = false;
  std::string said;  ///< what it printed, on one line
};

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

  /// A sub-command of the tool, of which the statuses `accepted` count as
  /// done.
  ToolRun Tool(std::vector<std::string> arguments, std::initializer_list<int> accepted = {0}) const {
    arguments.insert(arguments.begin(), tool_.string());
    const CommandRun run = Run(arguments);
    ToolRun tool;
    tool.status = run.result.exitStatus;
    tool.said = OutputText(run.result);
    const std::string failure = FailureText(run, kRulesUpdateTimeout, accepted);
    tool.failure = failure.empty() || tool.said.empty() ? failure : tool.said;
    tool.told = failure.empty() || FailureText(run, kRulesUpdateTimeout, {rules_tool::kToolFailed}).empty();
    return tool;
  }

  /// Where an install that ended without its own status left the rules:
  /// the status it would have ended with, or kToolNo when the rules it would
  /// replace (the target's `identity` before it) are in place.
  ToolRun Installed(const fs::path& target, const std::string& identity) const {
    return Tool({"installed", target.string(), identity},
                {rules_tool::kToolDone, rules_tool::kToolNo, rules_tool::kInstalledFirst,
                 rules_tool::kInstalledPreviousLeft, rules_tool::kInstalledPreviousGone});
  }

  /// Removes a tree of the user's; a failure is logged (1).
  void Remove(const fs::path& path, const std::string& what) const {
    const ToolRun removed = Tool({"remove", path.string()});
    if (!removed.failure.empty()) {
      Log(1, "ERROR: " + what + " in " + path.string() + " could not be removed: " + removed.failure);
    }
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
  /// The install's outcome could not be told: whichever rules are in place,
  /// the daemon is reloaded onto them.
  bool uncertain = false;
  fs::path target;  ///< where the rules were installed
  /// The target's identity before the install ("none": there was none).
  std::string before;
  /// Where the rules they replaced wait beside them: "old" (".<name>.old"),
  /// "new" (".<name>.new", where the tool had to leave them), "none" (there
  /// were none) or "" (not found).
  std::string previous = "none";
  std::optional<UpdateSteps> steps;

  /// The folder that holds the replaced rules.
  fs::path PreviousFolder() const {
    return target.parent_path() / ("." + target.filename().string() + "." + previous);
  }
};

/// The install's status as where the rules it replaced wait.
std::string PreviousPlace(int status) {
  switch (status) {
    case rules_tool::kToolDone: return "old";
    case rules_tool::kInstalledFirst: return "none";
    case rules_tool::kInstalledPreviousLeft: return "new";
    default: return "";
  }
}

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
    steps.Remove(staging, "The staging folder of the SpamAssassin rule update");
    platform::RemoveFolder(container);
  };
  if (problem = steps.Tool({"seed", target->string(), staging.string()}).failure; !problem.empty()) {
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
  const ToolRun held = steps.Tool({"holds-rules", staging.string()}, {rules_tool::kToolDone, rules_tool::kToolNo});
  problem = held.failure;
  if (problem.empty() && held.status == rules_tool::kToolNo) problem = "sa-update left no rules file";
  if (problem.empty()) {
    const CommandRun check = steps.Run(
        {Program("spamassassin"), "--lint", "--configpath=" + staging.string(), SiteConfig()});
    problem = FailureText(check, kRulesUpdateTimeout);
    if (!problem.empty()) {
      problem = "the new rules fail spamassassin --lint: " + problem + ": " + OutputText(check.result);
    }
  }
  // Which rules the target holds is known by its folder: asked before the
  // install, it tells afterwards whether the exchange was made.
  if (problem.empty()) {
    const ToolRun identity = steps.Tool({"identity", target->string()});
    problem = identity.failure;
    if (problem.empty()) update.before = identity.said;
  }
  // Set once the install ran: without it nothing in place changed, and
  // nothing is looked at.
  std::optional<ToolRun> install;
  if (problem.empty()) {
    install = steps.Tool({"install", staging.string(), target->string()},
                         {rules_tool::kToolDone, rules_tool::kInstalledFirst, rules_tool::kInstalledPreviousLeft});
    problem = install->failure;
  }
  finish();
  if (install && !problem.empty() && !install->told && !update.before.empty()) {
    // The install ended without saying what it did: it may have made the
    // exchange. What is in place is looked at, and told.
    const ToolRun look = steps.Installed(*target, update.before);
    if (!look.failure.empty()) {
      Log(1, "ERROR: SpamAssassin rule update failed (" + problem + "); whether the new rules are in place in " +
                 target->string() + " could not be told: " + look.failure);
      update.uncertain = true;
      return update;
    }
    if (look.status == rules_tool::kToolNo) return fail(problem);
    Log(1, "WARNING: The install of the new SpamAssassin rules did not end as it should (" + problem +
               "), yet they are in place");
    install = look;
    problem.clear();
  }
  if (!problem.empty()) return fail(problem);
  // From the exchange on the new rules are the ones in place, whatever
  // became of the old ones.
  Log(2, "INFO: New SpamAssassin rules were installed in " + target->string());
  update.installed = true;
  update.target = *target;
  update.previous = PreviousPlace(install->status);
  update.steps = steps;
  if (install->status == rules_tool::kInstalledPreviousLeft || install->status == rules_tool::kInstalledPreviousGone) {
    Log(1, "WARNING: The SpamAssassin rules that the new ones replaced were left behind: " + install->said);
  }
  return update;
}

/// After new rules: reloads the daemon, and when it does not answer on them
/// puts the previous rules back and has it started on those.
void ReloadOntoNewRules(const RulesUpdate& update) {
  spamd_softrestart();
  if (DaemonAnswering()) {
    if (update.previous == "old" || update.previous == "new") {
      update.steps->Remove(update.PreviousFolder(), "The previous SpamAssassin rules");
    }
    return;
  }
  if (update.previous.empty()) {
    Log(1, "ERROR: SpamAssassin did not answer on the new rules in " + update.target.string() +
               ", and the previous rules were not found to put back");
    return;
  }
  const ToolRun putBack = update.steps->Tool({"put-back", update.target.string(), update.previous},
                                             {rules_tool::kToolDone, rules_tool::kPutBackLeft});
  bool back = putBack.failure.empty();
  if (!back && !putBack.told) {
    // It ended without saying what it did: the rules in place tell.
    const ToolRun look = update.steps->Installed(update.target, update.before);
    back = look.failure.empty() && look.status == rules_tool::kToolNo;
    if (!look.failure.empty()) {
      Log(1, "ERROR: Whether the previous SpamAssassin rules are back in " + update.target.string() +
                 " could not be told: " + look.failure);
    }
  }
  if (!back) {
    Log(1, "ERROR: The previous SpamAssassin rules could not be put back in " + update.target.string() + ": " +
               putBack.failure);
    return;
  }
  Log(1, "ERROR: SpamAssassin did not answer on the new rules; the previous rules were put back");
  if (!putBack.failure.empty()) {
    Log(1, "WARNING: The put-back of the previous SpamAssassin rules did not end as it should (" + putBack.failure +
               "), yet they are back");
  } else if (putBack.status == rules_tool::kPutBackLeft) {
    Log(1, "WARNING: The previous SpamAssassin rules are back, but " + putBack.said);
  }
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
  if (update.uncertain && !platform::Stopping()) spamd_softrestart();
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
