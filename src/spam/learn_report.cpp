// learn_report.cpp - the learning thread's passes and its learning commands.
#include "spam/learn_report.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/trees.h"
#include "platform/users.h"
#include "spam/sa_command.h"
#include "spam/spamd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kTicksPerSecond = 60;

void Log(int32_t level, const std::string& text) { LogModule::WriteLog(level, text); }

uint32_t ToTicks(std::chrono::milliseconds duration) {
  return static_cast<uint32_t>(duration.count() * kTicksPerSecond / 1000);
}

std::chrono::milliseconds FromTicks(uint32_t ticks) {
  return std::chrono::milliseconds(static_cast<int64_t>(ticks) * 1000 / kTicksPerSecond);
}

/// Removes an entry that must not stay in a learning or batch folder: a
/// folder whole (links inside are not followed), anything else with its fork.
bool RemoveEntry(const fs::path& entry) {
  std::error_code ec;
  if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
    fs::remove_all(entry, ec);
    return !ec;
  }
  return platform::DeleteFileAndFork(entry);
}

/// Lets SpamAssassin's user, when the learning command runs as that user,
/// read the batch: the folder stays the program's (that user may list it but
/// put nothing there; one an earlier run handed over is taken back) and each
/// file moved into it is given to that user.
void GiveToLearner(const fs::path& batch, const std::vector<fs::path>& files,
                   const platform::ProcessOptions& options) {
  if (!options.uid) return;
  const std::pair<uid_t, gid_t> owner{*options.uid, options.gid.value_or(static_cast<gid_t>(-1))};
  if (!platform::PrepareFolder(batch, 0700, std::make_pair(platform::EffectiveUid(), platform::EffectiveGid())).ok ||
      platform::AllowUser(batch, owner.first, platform::kRead | platform::kSearch) == platform::Access::Failed) {
    Log(1, "ERROR: Could not let the user \"" + spamd::SpamAssassinUser() + "\" read " + batch.string() + ": " +
               std::strerror(errno));
  }
  for (const fs::path& file : files) spamd::HandedOver(platform::GiveItem(file, owner));
}

}  // namespace

void LearnReportThread::WakeForStop() { Vars::LearnerReporter.Resume(); }

bool LearnReportThread::WaitForWake(std::chrono::milliseconds limit) {
  // A producer's wake ends the wait early; time is the process clock's.
  constexpr std::chrono::milliseconds kStep = 1000ms;
  const platform::Deadline deadline(limit);
  while (!deadline.Passed()) {
    if (Vars::LearnerReporter.SuspendFor(0ms)) return !StopRequested();
    if (!Pause(deadline.Cap(kStep))) return false;
  }
  return !StopRequested();
}

std::chrono::milliseconds LearnReportThread::RetryWait() const {
  std::chrono::milliseconds wait{0};
  const uint32_t now = platform::GetClock().Ticks();
  for (const Batch* state : {&spam_, &ham_}) {
    if (!state->failing) continue;
    const uint32_t since = now - state->failedAt;
    const uint32_t delay = ToTicks(kRetryDelay);
    const std::chrono::milliseconds left = since >= delay ? 1ms : FromTicks(delay - since);
    if (wait == 0ms || left < wait) wait = left;
  }
  return wait;
}

void LearnReportThread::Event_Run() {
  while (!StopRequested()) {
    bool progressed = false;
    try {
      progressed = Pass();
    } catch (const std::exception& error) {
      Log(1, std::string("ERROR: LearnReport Thread: ") + error.what());
    }
    if (StopRequested()) break;

    if (platform::CountItems(Folders::LearnSpamFolder()) == 0 && platform::CountItems(Folders::LearnHamFolder()) == 0) {
      Log(3, "Suspending LearnReport Thread");
      const std::chrono::milliseconds retry = RetryWait();
      if (retry > 0ms) {
        // A failed batch waits: wake for it when its delay is over.
        if (!WaitForWake(retry)) break;
      } else if (platform::CountItems(Folders::LearnSpamCache()) > 0) {
        // The spam batch waits for "Temp" to empty, and no one says when it
        // has: look again shortly.
        if (!WaitForWake(kIdlePace)) break;
      } else if (!Vars::LearnerReporter.Suspend()) {
        break;
      }
    } else if (!progressed) {
      // Files wait that could not be moved (and no batch could be learned):
      // pace the passes instead of spinning.
      if (!WaitForWake(kIdlePace)) break;
    }
  }
}

bool LearnReportThread::Pass() {
  while (States::SARestartInProgress.load()) {
    if (!Pause(kRestartWaitStep)) return false;
  }

  // Hidden entries of the batch folders would never be learned and never
  // leave; they go before the batch rules count.
  for (const fs::path& batch : {Folders::LearnSpamCache(), Folders::LearnHamCache()}) {
    for (const fs::path& entry : platform::FolderItems(batch)) {
      if (!platform::IsVisible(entry) && !RemoveEntry(entry)) {
        Log(1, "ERROR: Could not remove the hidden item " + entry.string());
      }
    }
  }

  bool progressed = false;
  Log(3, "Spam waiting to be learned: " + platform::Str(static_cast<int64_t>(platform::CountItems(Folders::LearnSpamFolder()))));
  progressed = MoveEntries(Folders::LearnSpamFolder(), Folders::LearnSpamCache(), "Spam") || progressed;
  if (StopRequested()) return progressed;

  const size_t spamBatch = platform::CountItems(Folders::LearnSpamCache());
  const bool idle = platform::CountItems(Folders::QVTempFolder()) == 0 &&
                    platform::CountItems(Folders::LearnSpamFolder()) == 0;
  if (spamBatch > kBatchThreshold || (idle && spamBatch >= 1)) {
    progressed = LearnBatch(spam_, Folders::LearnSpamCache(), "spam", "report") || progressed;
  }
  if (StopRequested()) return progressed;

  Log(3, "Ham waiting to be learned: " + platform::Str(static_cast<int64_t>(platform::CountItems(Folders::LearnHamFolder()))));
  progressed = MoveEntries(Folders::LearnHamFolder(), Folders::LearnHamCache(), "Ham") || progressed;
  if (StopRequested()) return progressed;

  if (platform::CountItems(Folders::LearnHamCache()) >= 1) {
    progressed = LearnBatch(ham_, Folders::LearnHamCache(), "ham", "revoke") || progressed;
  }
  return progressed;
}

bool LearnReportThread::MoveEntries(const fs::path& folder, const fs::path& batch, const char* kindName) {
  bool moved = false;
  for (const fs::path& entry : platform::FolderItems(folder)) {
    if (StopRequested()) break;
    const std::string name = entry.filename().string();
    if (!platform::IsVisible(entry)) {
      if (!RemoveEntry(entry)) Log(1, "ERROR: Could not remove the hidden item " + entry.string());
      continue;
    }
    Log(3, "Learning " + name + " as " + kindName);
    // A file of that name still in the batch keeps this one waiting for the
    // next pass.
    if (MessageModule::MoveFile(entry, batch)) moved = true;
  }
  return moved;
}

bool LearnReportThread::LearnBatch(Batch& state, const fs::path& batch, const std::string& kind,
                                   const std::string& verb) {
  if (state.failing && platform::GetClock().Ticks() - state.failedAt < ToTicks(kRetryDelay)) return false;
  const bool report = Vars::Prefs().GetBool(Pref::Spam_Report);
  if (LearnBayes(batch, kind, report, verb)) {
    state.failing = false;
    return true;
  }
  if (StopRequested()) return true;  // cut short by the shutdown: the batch is tried at the next start
  if (!state.failing) {
    Log(1, "ERROR: Learning the " + kind + " batch in " + batch.string() + " failed (" + failure_ +
               "); its files are kept and tried again");
  }
  state.failing = true;
  state.failedAt = platform::GetClock().Ticks();
  return true;
}

std::vector<std::string> LearnReportThread::LearnCommand(const fs::path& batch, const std::string& kind, bool report,
                                                         const std::string& verb) {
  const std::string siteConfig = "--siteconfigpath=" + Folders::RulesFolder().string();
  const std::string programs = Vars::SpamAssassinPath.Get();
  if (report) {
    return {"nice", "-n", "0", programs + "spamassassin", "--" + verb, siteConfig, "--nocreate-prefs", batch.string()};
  }
  return {"nice", "-n", "0", programs + "sa-learn", "--" + kind, "--no-sync", siteConfig, batch.string()};
}

bool LearnReportThread::ExaminedNothing(const spamd::CommandRun& run, bool report) {
  const platform::ProcessResult& result = run.result;
  if (run.timedOut || run.cutShort || !result.started || result.termSignal != 0 || result.exitStatus != 1) return false;
  // sa-learn says how many it examined; spamassassin --report/--revoke ends
  // with 1 only when it processed no message.
  return report || result.output.find("(0 message(s) examined)") != std::string::npos;
}

bool LearnReportThread::LearnBayes(const fs::path& batch, const std::string& kind, bool report,
                                   const std::string& verb) {
  failure_.clear();
  // Only the files present now are removed after the command.
  const std::vector<fs::path> files = platform::FolderItems(batch);
  const std::vector<std::string> argv = LearnCommand(batch, kind, report, verb);
  const platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
  GiveToLearner(batch, files, options);

  // A lock that a killed daemon's child left behind would hold the command
  // for half a minute and then fail it.
  spamd::RemoveStaleLocks();
  Log(3, platform::CommandText(argv));
  const spamd::CommandRun run =
      spamd::RunPolled(argv, options, kPollStep, kLearnTimeout, [this](auto step) { return Pause(step); });
  const std::string output = platform::Trim(run.result.output);
  if (!output.empty()) Log(3, output);
  failure_ = spamd::FailureText(run, kLearnTimeout);
  if (ExaminedNothing(run, report)) {
    // Every file was skipped (over the learner's size limit, not a message):
    // nothing failed, and trying again would skip them again.
    Log(2, "INFO: Nothing was learned from the " + kind + " batch in " + batch.string() + " (no message in it was " +
               "examined); its files are removed");
    failure_.clear();
  }
  if (!failure_.empty()) return false;

  for (const fs::path& file : files) {
    if (!RemoveEntry(file)) Log(1, "ERROR: Could not remove the learned file " + file.string());
  }
  return true;
}
