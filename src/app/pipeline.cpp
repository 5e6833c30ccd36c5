// pipeline.cpp - the start-up steps of the program and its shutdown.
#include "app/pipeline.h"
#include "app/daemon_watcher.h"
#include "app/scanner_captions.h"

#include <fstream>
#include <optional>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/services.h"
#include "core/state.h"
#include "core/status.h"
#include "intake/list_module.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "intake/process_waiting.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "spam/bayes_maintenance.h"
#include "spam/learn_report.h"
#include "spam/maintenance.h"
#include "platform/text.h"
#include "spam/reports.h"
#include "spam/restart_thread.h"
#include "spam/spam_dispatch.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"
#include "spam/winnow.h"
#include "virus/clamd.h"
#include "virus/signature_update.h"
#include "virus/virus_scan.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoClamAV =
    "ClamAV must be installed for Quorvane to work. Please install ClamAV and restart Quorvane.";
constexpr const char* kNoSpamAssassin =
    "SpamAssassin must be installed for Quorvane to work. Please install SpamAssassin and restart Quorvane.";
constexpr const char* kNoMailServer = "Unable to locate the EIMS Server X application.  Quorvane must shutdown.";
constexpr const char* kNoSignatures =
    "ERROR: ClamAV has no virus signatures and none could be downloaded, so the ClamAV daemon cannot start. "
    "Mail now passes WITHOUT a virus scan until signatures are installed and ClamAV is restarted.";
constexpr const char* kNoSignaturesStatus = "No ClamAV signatures: mail is not virus-scanned";

/// Seconds of the start-up countdown.
constexpr int kCountdownSeconds = 10;

/// The 'vers' resource's fields before the short version string.
constexpr size_t kVersLengthOffset = 6;

}  // namespace

// ---- Start-up steps ------------------------------------------------------------

namespace Setup {

/// The folder a hand-over out of "Temp" was going to when the process ended
/// between the move of the file's fork and the move of its data: the one that
/// holds the fork without the data. nullopt when the file still has its fork.
std::optional<fs::path> UnfinishedMoveOf(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(platform::ForkPath(file), ec))) return std::nullopt;
  for (const fs::path& folder : {Folders::IncomingMailFolder(), Folders::QuarantinedFolder(),
                                 Folders::CorruptedMailFolder(), Folders::LearnSpamFolder(), Folders::LearnHamFolder()}) {
    const fs::path there = folder / file.filename();
    if (fs::exists(fs::symlink_status(platform::ForkPath(there), ec)) && !fs::exists(fs::symlink_status(there, ec))) {
      return folder;
    }
  }
  return std::nullopt;
}

fs::path PathFromColonPath(const std::string& colonPath) {
  const std::vector<std::string> elements = platform::Split(colonPath, ":");
  fs::path path = "/";
  // Element 0 is the volume; an empty element (a "::" or a trailing ':') adds nothing.
  for (size_t i = 1; i < elements.size(); ++i) {
    if (!elements[i].empty()) path /= platform::ReplaceAll(elements[i], "/", ":");
  }
  return path;
}

std::string ColonPathFromPath(const fs::path& path) {
  std::string colonPath = kRootVolume;
  for (const fs::path& element : path.relative_path()) {
    if (!element.empty()) colonPath += ":" + platform::ReplaceAll(element.string(), ":", "/");
  }
  return colonPath;
}

namespace {

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

bool InitializeEIMSFolders(StartupHost& host, const fs::path& fallback) {
  Preferences& prefs = Vars::Prefs();
  fs::path application = PathFromColonPath(prefs.GetText(Pref::PathToEIMS));
  if (!IsFile(application)) application = fallback;
  while (!IsFile(application)) {
    const std::optional<fs::path> chosen = host.FindEIMSApp();
    if (!chosen) {
      host.Alert(kNoMailServer);
      return false;
    }
    application = fs::absolute(*chosen);
  }
  Vars::EIMSVersion.Set(GetEIMSVersion(application));
  if (prefs.Has(Pref::PathToEIMS)) prefs.Set(Pref::PathToEIMS, ColonPathFromPath(fs::absolute(application)));
  if (!Folders::SetMailServer(application)) {
    host.Alert("The mail folders of the mail server at " + application.string() + " could not be found or made.");
    return false;
  }
  return true;
}

bool Startup_Delay() {
  const auto status = StatusSurface::Get();
  // Each second shown ends on the clock, however long showing it took.
  const platform::Deadline countdown{std::chrono::seconds(kCountdownSeconds)};
  for (int n = kCountdownSeconds; n >= 1; --n) {
    status->SetMessageText("Startup in " + std::to_string(n) + (n == 1 ? " second..." : " seconds..."));
    status->Refresh();
    const std::chrono::seconds rest(n - 1);
    while (countdown.Left() > rest) {
      if (!countdown.Sleep(countdown.Left() - rest)) return false;
    }
  }
  status->SetMessageText("Conducting startup tests...");
  status->Refresh();
  return true;
}

std::string CheckDependencies() {
  Setup::ClamAVInstalled = clamd::ClamdProgram().has_value();
  if (!Setup::ClamAVInstalled) return kNoClamAV;
  spamd::find_spamassassin();
  if (!Setup::SpamAssassinInstalled) return kNoSpamAssassin;
  // Debian packages spamc apart from spamd; every spam scan needs it.
  if (!platform::IsRunnableProgram(fs::path(Vars::SpamAssassinPath.Get() + "spamc"))) {
    Setup::SpamAssassinInstalled = false;
    return kNoSpamAssassin;
  }
  return "";
}

void CheckForStragglers() {
  const std::vector<fs::path> items = platform::FolderItems(Folders::QVTempFolder());
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    const std::string name = item->filename().string();
    if (!platform::IsVisible(*item)) {
      if (!platform::DeleteFileAndFork(*item)) {
        LogModule::WriteLog(1, "ERROR: Could not delete the hidden item " + name + " in Temp");
      }
    } else if (const std::optional<fs::path> destination = UnfinishedMoveOf(*item)) {
      // The data follows its fork to where it was going.
      if (MessageModule::MoveFile(*item, *destination)) {
        LogModule::WriteLog(2, "INFO: The interrupted move of message file " + name + " to " + destination->string() +
                                   " was finished");
      } else {
        LogModule::WriteLog(1, "ERROR: The interrupted move of message file " + name + " to " +
                                   destination->string() + " could not be finished; it stays in Temp");
      }
    } else if (!MessageModule::MoveFile(*item, Folders::QVIncomingFolder())) {
      // A move across file systems that the end of the process cut short
      // between the copy and the removal of the original leaves the message
      // in both folders. Before the intake runs, a file in Temp is never a
      // message in flight: the same bytes and envelope in "Received Mail"
      // are that message again, already where it goes on from. The copy in
      // Temp goes (a fork it leaves behind is replaced by the intake's next
      // move of that message); one that cannot go stays, and so does the
      // other.
      const fs::path received = Folders::QVIncomingFolder() / item->filename();
      std::error_code ec;
      if (!MessageModule::SameFileAndFork(*item, received)) {
        LogModule::WriteLog(1, "ERROR: Message file " + name +
                                   " could not be returned from Temp to Received Mail; it stays in Temp");
      } else if (platform::DeleteFileAndFork(*item) || !fs::exists(fs::symlink_status(*item, ec))) {
        LogModule::WriteLog(2, "INFO: Message file " + name +
                                   " was in Temp and in Received Mail with the same content and envelope (a move "
                                   "cut short); the copy in Temp was removed");
      } else {
        LogModule::WriteLog(1, "ERROR: Message file " + name +
                                   " is in Temp and in Received Mail with the same content and envelope (a move cut "
                                   "short); the copy in Temp could not be removed, and both stay until the next start");
      }
    }
  }
}

std::string GetEIMSVersion(const fs::path& application) {
  const platform::ForkRead fork = platform::ReadResourceFork(application);
  if (fork.status != platform::ForkStatus::Ok) return "";
  const platform::Resource* vers = fork.resources.Find("vers", 1);
  if (vers == nullptr || vers->data.size() <= kVersLengthOffset) return "";
  const size_t length = static_cast<unsigned char>(vers->data[kVersLengthOffset]);
  return vers->data.substr(kVersLengthOffset + 1, length);
}

bool IsApplicationFile(const fs::path& file) {
  if (!IsFile(file)) return false;
  if (platform::IsRunnableProgram(file)) {
    // A program the system would run: an ELF image or a script naming its
    // interpreter, not any file that carries an execute bit.
    char bytes[4] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(bytes, sizeof bytes);
    const std::string head(bytes, static_cast<size_t>(in.gcount()));
    if (head.starts_with("\x7f" "ELF") || head.starts_with("#!")) return true;
  }
  const platform::ForkRead fork = platform::ReadResourceFork(file);
  return fork.status == platform::ForkStatus::Ok && fork.resources.Find("vers", 1) != nullptr;
}

}  // namespace Setup

// ---- Pipeline --------------------------------------------------------------------

namespace {

/// A host without windows: the dialog is never answered and the last message
/// is kept for the caller.
class QuietHost final : public StartupHost {
 public:
  void Alert(const std::string& text) override { message = text; }
  std::string message;
};

/// Thrown inside Start when Cancel() was called; never leaves it.
struct StartCancelled {};

}  // namespace

Pipeline::Pipeline() {
  States::Starting = false;
  States::Quitting = false;
  States::ShutdownBegun = false;
}

Pipeline::~Pipeline() { Stop(); }

std::string Pipeline::Start(const PipelineOptions& options) {
  // The host lives as long as the pipeline: the display refresher's stop is
  // asked of it at the shutdown.
  auto host = std::make_unique<QuietHost>();
  QuietHost& quiet = *host;
  quietHost_ = std::move(host);
  return Start(options, quiet) == StartOutcome::Running ? "" : quiet.message;
}

StartOutcome Pipeline::Start(const PipelineOptions& options, StartupHost& host, int* exitStatus) {
  if (running_) return StartOutcome::Running;
  // A cancel that came first ends the start before its first step.
  if (Cancelled()) return StartOutcome::Cancelled;
  // Cancel() cuts the start's waits short through this stop request.
  platform::StopScope stopScope(startStop_.get_token());
  States::Starting = true;
  struct StartingFlag {
    ~StartingFlag() { States::Starting = false; }
  } startingFlag;
  const auto setExit = [exitStatus](int status) {
    if (exitStatus != nullptr) *exitStatus = status;
  };
  // Ends the start for a missing prerequisite, once the host has shown why.
  const auto decline = [&](int status) {
    StopStarted();
    LogModule::WriteOut();
    setExit(status);
    return StartOutcome::Declined;
  };
  const auto step = [this, &options](std::string_view name) {
    if (options.stepReached) options.stepReached(name);
    if (Cancelled()) throw StartCancelled{};
  };
  setExit(0);

  // Each part is recorded with its stop right where it starts; Stop() runs
  // the stops in the reverse order.
  try {
    // The data tree and the objects made with it.
    const std::vector<fs::path> missing = Setup::InitializeFolderTree();
    if (!missing.empty()) {
      std::string text = "The folders of the data tree could not be made:";
      for (const fs::path& folder : missing) text += " " + folder.string();
      host.Alert(text);
      return decline(1);
    }
    started_ = true;
    Reports::SeedBounceTemplate();
    Counts::InitializeCounts();
    UpdateTimer::Attach();
    Services::DailyMaintenance.Set(&Maintenance::StartDailyMaintenance);
    Setup::MaintenanceTrigger.SetAction(&MaintenanceTimer::Event_Action);
    Setup::WinnowTrigger.SetAction(&WinnowTimer::Event_Action);
    Services::RotateDaemonLogs.Set(&spamd::StartLogRotation);
    Services::BayesSync.Set(&spamd::bayes_sync);
    Maintenance::StartSAUpdate.Set(&SAUpdateThread::Start);
    Vars::Prefs().Clear();
    ListModule::ResetLists();
    step("data tree");

    Setup::OpenPrefs();
    prefsRead_ = true;
    host.ShowConsole(Vars::Prefs().GetBool(Pref::logWindow_open));
    step("preferences");

    // The mail server, the status window and what the program depends on.
    if (!Setup::InitializeEIMSFolders(host, options.mailServerApplication)) {
      step("mail server");  // a dialog that a quit closed is a cancel, not a refusal
      return decline(0);
    }
    step("mail server");
    host.PlaceStatusWindow(platform::ValInt(Vars::Prefs().GetText(Pref::statusWindow_left)),
                           platform::ValInt(Vars::Prefs().GetText(Pref::statusWindow_top)));
    step("status window");
    // A cancel cuts the countdown short; the step after it ends the start.
    if (options.countdown) Setup::Startup_Delay();
    step("countdown");
    if (const std::string missingProgram = Setup::CheckDependencies(); !missingProgram.empty()) {
      host.Alert(missingProgram);
      return decline(0);
    }
    step("dependencies");

    LogModule::WriteLog(1, std::string("APPLICATION STARTUP v.") + EmailModule::kVersion);
    LogModule::WriteLog(2, "EIMS " + Vars::EIMSVersion.Get());
    LogModule::WriteLog(2, clamd::clamav_version());
    LogModule::WriteLog(2, "SpamAssassin " + spamd::spamassassin_version());

    // The log writer writes the lines queued so far and runs until every
    // other part has stopped; the lines logged after it wait for the
    // write-out that ends Stop().
    LogModule::StartWriter();
    runtime_.Started("log writer", [] { LogModule::StopWriter(); });

    // The timers (their actions wait until the start is done), and the
    // runner of one-shot work: the timers' work, menu commands, downloads,
    // updates, maintenance, restarts.
    Setup::UpdateTrigger.SetEnabled(true);
    Setup::MaintenanceTrigger.SetEnabled(true);
    Setup::WinnowTrigger.SetEnabled(Vars::Prefs().GetBool(Pref::Winnow_Downloads_Enabled));
    runtime_.Started("timers", [] {
      for (Trigger* trigger : {&Setup::UpdateTrigger, &Setup::MaintenanceTrigger, &Setup::WinnowTrigger}) {
        trigger->SetEnabled(false);
      }
    });
    // The daemons stop as one step, ClamAV first, whichever of them runs then
    // (a command may have started one that the start did not); every job,
    // which may be using them, has ended by then.
    runtime_.Started("daemons", [] {
      clamd::clamd_stop();
      if (Setup::SpamAssassinInstalled) spamd::spamd_stop();
    });
    runtime_.OpenJobs();

    // The daemons. clamd does not start without signatures: say so plainly
    // rather than let it fail three times.
    clamd::initial_freshclam();
    step("signatures");
    const bool signatures = clamd::HasSignatures();
    if (signatures) {
      clamd::clamd_start();
    } else {
      LogModule::WriteLog(1, kNoSignatures);
    }
    step("ClamAV daemon");
    if (Setup::SpamAssassinInstalled) {
      spamd::spamd_save_config(false);
      spamd::spamd_start();
    }
    step("SpamAssassin daemon");
    // From here a daemon that ends is noticed at once and brought back.
    watcher_ = std::make_unique<DaemonWatcher>(Setup::SpamAssassinInstalled);
    watcher_->Run();
    runtime_.Started("daemon watcher", [this] { watcher_->Stop(); });
    Setup::UpdateClamAVStatus();
    Setup::UpdateSAStatus();
    if (!signatures) StatusSurface::Get()->SetMessageText(kNoSignaturesStatus);
    ListModule::UpdateLists();
    Setup::CheckForStragglers();
    step("lists");

    // The long-lived threads, in their order.
    runtime_.Started("queues", [] {
      // What is still queued stays in "Temp", as do the files of hand-overs
      // not yet made, for the next start.
      Vars::VirusQueue.Clear();
      Vars::SpamQueue.Clear();
      MessageModule::ForgetHandOvers();
    });
    intake_ = std::make_unique<ProcessWaiting>();
    virus_ = std::make_unique<VirusDispatchThread>();
    spam_ = std::make_unique<SpamDispatchThread>();
    learner_ = std::make_unique<LearnReportThread>();
    intake_->Run();
    runtime_.Started("intake", [this] { intake_->Stop(); });
    virus_->Run();  // a scan under way is killed at its stop; its message stays in "Temp"
    runtime_.Started("virus dispatcher", [this] { virus_->Stop(); });
    spam_->Run();
    runtime_.Started("spam dispatcher", [this] { spam_->Stop(); });
    learner_->Run();
    runtime_.Started("learner", [this] { learner_->Stop(); });
    host.StartDisplayRefresher();
    runtime_.Started("display refresher", [&host] { host.StopDisplayRefresher(); });
    step("workers");
  } catch (const StartCancelled&) {
    return StartOutcome::Cancelled;
  } catch (...) {
    StopStarted();
    LogModule::WriteOut();
    throw;
  }
  running_ = true;
  return StartOutcome::Running;
}

void Pipeline::Cancel() {
  cancel_ = true;
  States::ShutdownBegun = true;
  startStop_.request_stop();
}

bool Pipeline::StopStarted() noexcept {
  States::ShutdownBegun = true;
  const bool clean = runtime_.StopAll();
  running_ = false;
  started_ = prefsRead_ = false;
  return clean;
}

bool Pipeline::Stop() noexcept {
  if (!started_) return true;
  const bool savePrefs = prefsRead_;
  // Each stop that fails was logged; the shutdown goes on whatever they did.
  bool clean = StopStarted();
  if (savePrefs) {
    try {
      Setup::SavePrefs();
    } catch (const std::exception& error) {
      clean = false;
      LogModule::WriteLog(1, std::string("ERROR: The preferences file could not be written: ") + error.what());
    } catch (...) {
      clean = false;
      LogModule::WriteLog(1, "ERROR: The preferences file could not be written: an unknown error");
    }
  }
  LogModule::WriteLog(1, "APPLICATION SHUTDOWN");
  States::Quitting = true;
  LogModule::WriteOut();
  return clean;
}
