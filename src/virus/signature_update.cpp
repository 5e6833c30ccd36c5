// signature_update.cpp - freshclam runs, the parse of their output and the
// hourly countdown.
#include "virus/signature_update.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/services.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "platform/jobs.h"
#include "platform/stop.h"
#include "platform/users.h"
#include "virus/clamd.h"

namespace {

namespace fs = std::filesystem;

/// The update in progress (one at a time) and the background run's job.
/// Never destroyed, so a run still going at exit never meets a destroyed lock.
struct UpdaterState {
  // The single update slot: TakeSlot sets it by compare-exchange, and it is cleared when the run
  // ends, either by the background job itself or by Event_Run on the calling thread.
  std::atomic<bool> busy{false};
  // Held by Run and Stop, so a new job is never stored while Stop is waiting on the old one.
  std::mutex jobMutex;
  platform::JobHandle job;
};

UpdaterState& Updater() {
  // Built once, on first use, and never freed; the static's initialisation is thread-safe, so
  // concurrent first callers share one instance.
  static auto* const state = new UpdaterState;
  return *state;
}

/// Takes the one update slot; false when an update holds it.
bool TakeSlot() {
  bool expected = false;
  // Only the caller that moves busy from false to true wins; any other concurrent caller sees true
  // and logs at level 2.
  if (Updater().busy.compare_exchange_strong(expected, true)) return true;
  LogModule::WriteLog(2, "INFO: A ClamAV database update is already running");
  return false;
}

void ClearStatus() {
  const auto status = StatusSurface::Get();
  status->SetMessageText("");
  status->SetProgressVisible(false);
  status->Refresh();
}

/// What went wrong by freshclam's own words: the transfer's message where it
/// printed one ("Couldn't resolve host name"), else its last error line but
/// the closing "Update failed."; "" when it printed no error.
std::string FreshclamReason(std::string_view output) {
  // Keeps the last qualifying error line, while a "Message: " line returns at once. Example:
  // "ERROR: Can't connect" then "ERROR: Update failed." gives "Can't connect".
  std::string reason;
  for (const std::string& raw : platform::Split(output, "\n")) {
    const std::string line = platform::Trim(raw);
    if (!line.starts_with("ERROR:")) continue;
    // rfind takes the last "Message: " on the line; 9 is that marker's length.
    if (const size_t message = line.rfind("Message: "); message != std::string::npos) {
      return platform::Trim(line.substr(message + 9));
    }
    // 6 skips "ERROR:"; the closing "Update failed." never replaces an earlier reason.
    const std::string text = platform::Trim(line.substr(6));
    if (text != "Update failed.") reason = text;
  }
  return reason;
}

/// A run that failed: logged at level 1 with the reason, which the status
/// line shows until its next writer.
void ReportFailure(const std::string& reason) {
  LogModule::WriteLog(1, "ERROR: ClamAV database update failed: " + reason);
  const auto status = StatusSurface::Get();
  status->SetMessageText("ClamAV update failed: " + reason);
  status->SetProgressVisible(false);
  status->Refresh();
}

/// The configuration's value of `key` (first occurrence), "" when none.
std::string ConfigValue(std::string_view text, std::string_view key) {
  for (const std::string& raw : platform::Split(text, "\n")) {
    const std::string line = platform::Trim(raw);
    // A line with no blank or tab (a key without a value) is skipped, as is a "#" comment.
    const size_t end = line.find_first_of(" \t");
    if (end == std::string::npos || line.starts_with("#")) continue;
    // Keys compare without regard to case; the value is the rest of the line, trimmed, so
    // "DatabaseMirror  mirror.host" gives "mirror.host".
    if (platform::EqualsIgnoreCase(std::string_view(line).substr(0, end), key)) return platform::Trim(line.substr(end));
  }
  return "";
}

/// The host of a mirror or proxy value: without scheme, path and port.
std::string HostOf(std::string value) {
  if (const size_t scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
  value = value.substr(0, value.find('/'));
  if (value.starts_with("[")) return value.substr(1, value.find(']') - 1);
  return value.substr(0, value.find(':'));
}

std::string UserName(uid_t uid) {
  const std::optional<platform::UserEntry> user = platform::LookUpUser(uid);
  // Falls back to the numeric uid when the user database has no entry.
  return user ? user->name : std::to_string(uid);
}

/// The user who owns the folder (freshclam, run as root, writes as that user);
/// a link there is not followed.
std::string OwnerOf(const fs::path& folder) {
  const platform::ItemInfo info = platform::InspectItem(folder);
  // When the folder does not exist yet, the effective user's name is used instead.
  return UserName(info.kind != platform::ItemKind::Missing ? info.owner : platform::EffectiveUid());
}

/// The whole run with the update slot held. A run the administrator asked
/// for goes on without the reachability test, so freshclam gives its reason
/// when it cannot update.
void RunWithSlot(bool startupRun, bool commanded) {
  // PrepareDaemonFiles makes the "ClamAV" folder that freshclam.conf is written into; on failure
  // it has already logged, so the run ends without touching the status line.
  if (!clamd::PrepareDaemonFiles()) return;
  const fs::path systemConfig = SystemFreshclamConfig();
  // An empty path (no system freshclam.conf) leaves only the three keys that FreshclamConfigText
  // appends.
  const std::string systemText = systemConfig.empty() ? "" : platform::ReadWholeFile(systemConfig).value_or("");
  const fs::path signatures = clamd::SignatureFolder();
  const std::string config = FreshclamConfigText(systemText, signatures, OwnerOf(signatures), clamd::ConfigPath());
  // The reachability test comes before the status line changes, so a scheduled run on an
  // unreachable network ends silently.
  if (!commanded && !NetworkReachable(MirrorHost(config))) return;

  const auto status = StatusSurface::Get();
  status->SetMessageText("Updating ClamAV database...");
  status->SetProgressVisible(true);
  status->Refresh();
  LogModule::WriteLog(2, "INFO: Checking for new ClamAV database");

  std::error_code ec;
  const auto program = clamd::FreshclamProgram();
  if (!program) return ReportFailure("the updater freshclam was not found");
  if (!platform::WriteFileAtomic(FreshclamConfigPath(), config, 0600, &ec)) {
    return ReportFailure(FreshclamConfigPath().string() + " could not be written: " + ec.message());
  }
  // --daemon-notify names our clamd.conf, so freshclam can tell our daemon to reload new
  // signatures.
  const std::vector<std::string> argv = {program->string(), "--config-file=" + FreshclamConfigPath().string(),
                                         "--daemon-notify=" + clamd::ConfigPath().string()};
  platform::AsyncProcess freshclam;
  if (!freshclam.Start(argv)) {
    return ReportFailure("freshclam could not be run: " + std::string(std::strerror(freshclam.Result().error)));
  }
  const pid_t pid = freshclam.Pid();
  // Registration lets clamdscan_stop accept this pid on timeout; Forget drops it once the process
  // is closed.
  clamd::RegisterUpdate(pid);
  const platform::Deadline deadline(UpdateFreshClam::kTimeLimit);
  const auto step = startupRun ? UpdateFreshClam::kStartupStep : UpdateFreshClam::kBackgroundStep;
  bool timedOut = false;
  bool abandoned = false;
  // Each wait is capped by the deadline's remainder; a startup run refreshes the status line after
  // every step.
  while (!freshclam.Wait(deadline.Cap(step))) {
    // A shutdown leaves the loop; the status is then cleared without a failure report.
    if (platform::Stopping()) {
      abandoned = true;
      break;
    }
    if (deadline.Passed()) {
      timedOut = true;
      clamd::clamdscan_stop(pid);
      break;
    }
    if (startupRun) status->Refresh();
  }
  freshclam.Close();
  clamd::Forget(pid);
  const platform::ProcessResult result = freshclam.Result();
  // The command and its output are logged at level 3 whatever the outcome.
  LogModule::WriteLog(3, platform::CommandText(argv) + "\n" + platform::Trim(result.output));

  if (abandoned) return ClearStatus();
  if (timedOut) {
    LogModule::WriteLog(1, "ERROR: Freshclam timed out contacting ClamAV servers");
    return ClearStatus();
  }
  // A negative exit status stands for an end by signal, whose number is reported instead.
  if (result.exitStatus != 0) {
    const std::string reason = FreshclamReason(result.output);
    return ReportFailure("freshclam " +
                         (result.exitStatus < 0 ? "ended by signal " + std::to_string(result.termSignal)
                                                : "exit status " + std::to_string(result.exitStatus)) +
                         (reason.empty() ? "" : ": " + reason));
  }
  // Only a run that exited with status 0 reaches the parse.
  UpdateFreshClam::parse_freshclam_result(result.output);
}

}  // namespace

// ---- Output and configuration -----------------------------------------------------

bool FreshclamSummary::NewDatabase() const {
  // Either database counts as new when its status is "updated", in any case.
  return platform::EqualsIgnoreCase(mainStatus, "updated") || platform::EqualsIgnoreCase(dailyStatus, "updated");
}

FreshclamSummary ParseFreshclamOutput(std::string_view output) {
  // "main.cvd is up to date (version: 51, ..." and "daily.cvd updated (version:
  // 9876, ..." of older freshclam; "daily.cld database is up-to-date (version:
  // 27000, ..." of the current one.
  static const auto patterns = [] {
    // Group 2 is the status ("updated" or "database is up-to-date"), group 3 the version digits;
    // "daily.cld database is up-to-date (version: 27000," gives version "27000".
    const std::string tail = R"(\.(cvd|cld|inc) (updated|(?:database )?is up[ -]to[ -]date) \(version: ([0-9]*),)";
    // Both patterns are compiled once, on the first call, and their results are dereferenced.
    return std::pair{*platform::Regex::Compile("main" + tail), *platform::Regex::Compile("daily" + tail)};
  }();
  FreshclamSummary summary;
  // Only the first match of each pattern in the output is used.
  if (const auto match = patterns.first.Search(output)) {
    summary.mainStatus = match->Group(2);
    summary.mainVersion = match->Group(3);
  }
  if (const auto match = patterns.second.Search(output)) {
    summary.dailyStatus = match->Group(2);
    summary.dailyVersion = match->Group(3);
  }
  return summary;
}

fs::path SystemFreshclamConfig() {
  // A non-empty environment setting wins even when no file exists there; otherwise the install
  // folder is tried first, then Debian's.
  if (const char* path = std::getenv(clamd::kFreshclamConfVariable); path != nullptr && *path != '\0') return path;
  for (const char* path : {"/usr/local/brevMoor/etc/freshclam.conf", "/etc/clamav/freshclam.conf"}) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return {};
}

std::string FreshclamConfigText(std::string_view systemText, const fs::path& signatureFolder, const std::string& owner,
                                const fs::path& clamdConfig) {
  // These keys are dropped from the system text; only the first three are written back, with our
  // own values.
  static const std::vector<std::string_view> kReplaced = {"DatabaseDirectory", "DatabaseOwner", "NotifyClamd",
                                                          "UpdateLogFile", "PidFile"};
  std::string text = "# The ClamAV updater of Quorvane; rewritten before every update.\n";
  for (std::string line : platform::Split(systemText, "\n")) {
    // CRLF endings lose their "\r"; blank lines are dropped, and "#" comment lines are kept, since
    // their key never matches.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = platform::Trim(line);
    // The key is the trimmed line up to its first blank or tab, or the whole line when it has
    // none.
    const std::string key = trimmed.substr(0, trimmed.find_first_of(" \t"));
    bool replaced = false;
    for (std::string_view name : kReplaced) replaced = replaced || platform::EqualsIgnoreCase(key, name);
    if (!replaced && !trimmed.empty()) text += line + "\n";
  }
  text += "DatabaseDirectory " + signatureFolder.string() + "\n";
  text += "DatabaseOwner " + owner + "\n";
  text += "NotifyClamd " + clamdConfig.string() + "\n";
  return text;
}

fs::path FreshclamConfigPath() { return clamd::ClamAVFolder() / "freshclam.conf"; }

std::string MirrorHost(std::string_view configText) {
  // The proxy is checked first, so when one is set its host is the one the reachability test
  // tries.
  for (const char* key : {"HTTPProxyServer", "PrivateMirror", "DatabaseMirror"}) {
    const std::string value = ConfigValue(configText, key);
    if (!value.empty()) return HostOf(value);
  }
  return UpdateFreshClam::kDefaultMirror;
}

bool NetworkReachable(const std::string& host) { return platform::HostReachable(host); }

// ---- UpdateFreshClam ----------------------------------------------------------

bool UpdateFreshClam::Run(bool commanded) {
  UpdaterState& updater = Updater();
  // The lock spans taking the slot and storing the job, so Stop never waits on a job that is half
  // stored.
  std::lock_guard lock(updater.jobMutex);
  if (!TakeSlot()) return false;
  // A background run is never a startup run; any exception clears the status line, and busy is
  // cleared on every path.
  updater.job = platform::StartJob("UpdateFreshClam", [commanded] {
    try {
      RunWithSlot(false, commanded);
    } catch (const std::exception& error) {
      ClearStatus();
      EmailModule::ReportException(error);
    } catch (...) {
      ClearStatus();
      LogModule::WriteLog(1, "ERROR: The signature update stopped on an unknown error");
    }
    Updater().busy = false;
  });
  if (!updater.job) {
    updater.busy = false;  // the program is starting or stopping
    return false;
  }
  return true;
}

bool UpdateFreshClam::InProgress() { return Updater().busy; }

void UpdateFreshClam::Stop() {
  UpdaterState& updater = Updater();
  std::lock_guard lock(updater.jobMutex);
  if (updater.job) {
    // Asks the job to stop, then waits for it to end; jobMutex keeps Run from storing a new job
    // meanwhile.
    updater.job->RequestStop();
    updater.job->Wait();
  }
}

bool UpdateFreshClam::Event_Run(bool startupRun) {
  // Runs on the caller's thread and returns once freshclam has ended; on an exception the slot is
  // released before it is rethrown.
  if (!TakeSlot()) return false;
  try {
    RunWithSlot(startupRun, false);
  } catch (...) {
    ClearStatus();
    Updater().busy = false;
    throw;
  }
  Updater().busy = false;
  return true;
}

void UpdateFreshClam::parse_freshclam_result(std::string_view output) {
  const FreshclamSummary summary = ParseFreshclamOutput(output);
  // When the summary is not synchronized, only the status line is reset, with no version.
  if (!summary.Synchronized()) {
    LogModule::WriteLog(1, "INFO: ClamAV servers not synchronized, will try again");
    return restoreApplication(false, "");
  }
  restoreApplication(summary.NewDatabase(), summary.VersionText());
}

void UpdateFreshClam::restoreApplication(bool newDatabase, const std::string& version) {
  const auto status = StatusSurface::Get();
  // With no version, only the message, the ClamAV caption and the progress bar are reset.
  if (!version.empty()) {
    const std::string text =
        (newDatabase ? "ACTION: New ClamAV database installed: " : "ACTION: ClamAV database up to date: ") + version;
    // Mailed only when a database is new and the preference is on; logged at level 1 in either
    // case.
    if (newDatabase && Vars::Prefs().GetBool(Pref::notify_virus_updates)) {
      EmailModule::SendToAdmin(text, "[Quorvane] ClamAV Database Updated");
    }
    LogModule::WriteLog(1, text);
    status->SetCaption(StatusCaption::DATVersionText, "(" + version + ")");
  }
  status->SetMessageText("");
  status->SetCaption(StatusCaption::VirusBox, clamd::ClamAVCaption());
  status->SetProgressVisible(false);
  status->Refresh();
}

// ---- The countdown and the timer ------------------------------------------------

namespace UpdateDispatcher {

bool Event_Run() {
  // fetch_sub returns the old value: at 3 the count drops to 2 and nothing runs; at 1 it drops to
  // 0 and the update is due.
  if (States::NextDATUpdate.fetch_sub(1) - 1 >= 1) return false;
  // Run is called only when AutoUpdate is on; the countdown is reset to the interval whether or
  // not an update started.
  const bool started = Vars::Prefs().GetSwitch(Pref::AutoUpdate) && UpdateFreshClam::Run();
  States::NextDATUpdate = Vars::Prefs().GetInt(Pref::update_interval_dat);
  return started;
}

}  // namespace UpdateDispatcher

namespace UpdateTimer {

void Event_Action() {
  UpdateDispatcher::Event_Run();
  // Each tick also syncs Bayes data when spam scanning is on, regardless of the countdown.
  if (Vars::Prefs().GetSwitch(Pref::Spam_Scanning)) Services::BayesSync();
}

void Attach() { Setup::UpdateTrigger.SetAction(&Event_Action); }

}  // namespace UpdateTimer

namespace clamd {

// The startup run blocks its caller until freshclam ends; its result (false when another update
// holds the slot) is dropped.
void initial_freshclam() { UpdateFreshClam::Event_Run(true); }

}  // namespace clamd
