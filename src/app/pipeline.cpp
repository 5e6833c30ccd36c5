// pipeline.cpp - the start-up steps of the mail pipeline and its shutdown.
#include "app/pipeline.h"

#include <optional>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/services.h"
#include "core/state.h"
#include "intake/list_module.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "intake/process_waiting.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/fork_store.h"
#include "spam/bayes_maintenance.h"
#include "spam/learn_report.h"
#include "spam/maintenance.h"
#include "spam/reports.h"
#include "spam/restart_thread.h"
#include "spam/spam_dispatch.h"
#include "spam/spamd.h"
#include "spam/spamd_config.h"
#include "spam/winnow.h"
#include "virus/clamd.h"
#include "virus/virus_scan.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoClamAV =
    "ClamAV must be installed for Quorvane to work. Please install ClamAV and restart Quorvane.";
constexpr const char* kNoSpamAssassin =
    "SpamAssassin must be installed for Quorvane to work. Please install SpamAssassin and restart Quorvane.";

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
      LogModule::WriteLog(1, "ERROR: Message file " + name +
                                 " could not be returned from Temp to Received Mail; it stays in Temp");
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

}  // namespace Setup

// ---- Pipeline --------------------------------------------------------------------

Pipeline::Pipeline() = default;

Pipeline::~Pipeline() { Stop(); }

std::string Pipeline::Start(const PipelineOptions& options) {
  if (running_) return "";
  States::Starting = true;
  States::Quitting = false;
  struct StartingFlag {
    ~StartingFlag() { States::Starting = false; }
  } startingFlag;

  // The data tree and the objects made with it.
  const std::vector<fs::path> missing = Setup::InitializeFolderTree();
  if (!missing.empty()) {
    std::string text = "The folders of the data tree could not be made:";
    for (const fs::path& folder : missing) text += " " + folder.string();
    return text;
  }
  Services::SeedBounceTemplate.Set(&Reports::SeedBounceTemplate);
  Services::SeedBounceTemplate();
  Services::DailyMaintenance.Set(&Maintenance::StartDailyMaintenance);
  Setup::MaintenanceTrigger.SetAction(&MaintenanceTimer::Event_Action);
  Setup::WinnowTrigger.SetAction(&WinnowTimer::Event_Action);
  Services::RotateDaemonLogs.Set(&spamd::RotateLog);
  Services::BayesSync.Set(&spamd::bayes_sync);
  Maintenance::StartSAUpdate.Set(&SAUpdateThread::Start);
  Counts::InitializeCounts();
  Vars::Prefs().Clear();
  ListModule::ResetLists();

  Setup::OpenPrefs();

  // The mail server and what the program depends on.
  if (options.mailServerApplication.empty() || !Folders::SetMailServer(options.mailServerApplication)) {
    return "The mail folders of the mail server at " + options.mailServerApplication.string() +
           " could not be found or made.";
  }
  Vars::EIMSVersion.Set(Setup::GetEIMSVersion(options.mailServerApplication));
  Setup::ClamAVInstalled = clamd::ClamdProgram().has_value();
  if (!Setup::ClamAVInstalled) return kNoClamAV;
  spamd::find_spamassassin();
  if (!Setup::SpamAssassinInstalled) return kNoSpamAssassin;

  LogModule::WriteLog(1, std::string("APPLICATION STARTUP v.") + EmailModule::kVersion);
  LogModule::WriteLog(2, "EIMS " + Vars::EIMSVersion.Get());
  LogModule::WriteLog(2, clamd::clamav_version());
  LogModule::WriteLog(2, "SpamAssassin " + spamd::spamassassin_version());
  Setup::MaintenanceTrigger.SetEnabled(true);
  Setup::WinnowTrigger.SetEnabled(Vars::Prefs().GetBool("Winnow_Downloads_Enabled"));

  // The daemons, the lists and what an earlier run left behind.
  clamd::clamd_start();
  spamd::spamd_save_config(false);
  spamd::spamd_start();
  ListModule::UpdateLists();
  Setup::CheckForStragglers();

  // The long-lived threads, in their order.
  LogModule::StartWriter();
  intake_ = std::make_unique<ProcessWaiting>();
  virus_ = std::make_unique<VirusDispatchThread>();
  spam_ = std::make_unique<SpamDispatchThread>();
  learner_ = std::make_unique<LearnReportThread>();
  intake_->Run();
  virus_->Run();
  spam_->Run();
  learner_->Run();
  running_ = true;
  return "";
}

void Pipeline::Stop() {
  if (!running_) return;
  running_ = false;

  // No new mail is taken in; scans under way end (a killed virus scan leaves
  // its message in "Temp"), and what is still queued stays in "Temp" too.
  intake_->Stop();
  virus_->Stop();
  spam_->Stop();
  learner_->Stop();
  Vars::VirusQueue.Clear();
  Vars::SpamQueue.Clear();
  MessageModule::ForgetHandOvers();  // their files stay, for the next start
  SpamAssassinRestartThread::JoinAll();
  Setup::MaintenanceTrigger.SetEnabled(false);
  Setup::WinnowTrigger.SetEnabled(false);
  Winnow::JoinDownloads();
  Maintenance::JoinRuns();
  spamd::StopMaintenance();

  clamd::clamd_stop();
  spamd::spamd_stop();
  Setup::SavePrefs();
  LogModule::WriteLog(1, "APPLICATION SHUTDOWN");
  States::Quitting = true;
  LogModule::StopWriter();
  intake_.reset();
  virus_.reset();
  spam_.reset();
  learner_.reset();
}
