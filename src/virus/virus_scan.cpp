// virus_scan.cpp - the virus dispatcher, the scan of one message and its routes.
#include "virus/virus_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "virus/clamd.h"

namespace {

namespace fs = std::filesystem;

/// The most requeues after a time-out (shared with the spam side's requeues).
constexpr int32_t kMaxRequeues = 6;

std::string FileNameOf(const Message& message) { return message.MessageFile.filename().string(); }

/// " from <sender> at <ip> for <first recipient>"
std::string Origin(const Message& message) {
  return " from " + message.Sender + " at " + message.SenderIP + " for " + message.FirstRecipient();
}

void MailAdminIf(Pref setting, const std::string& body, std::string_view subject) {
  if (Vars::Prefs().GetBool(setting)) EmailModule::SendToAdmin(body, subject);
}

/// Hands the message file back to the mail server; a failed move is logged and
/// tried again (`done` runs once it is made).
bool MoveToIncoming(const Message& message, std::function<void()> done = nullptr) {
  return MessageModule::MoveMessageFile(message, Folders::IncomingMailFolder(), "Incoming Mail", std::move(done));
}

/// The level-1 line of a message that goes on without a virus scan.
void LogUnscanned(const Message& message, const std::string& why) {
  LogModule::WriteLog(1, "SKIPPED: Message " + FileNameOf(message) + Origin(message) +
                             " was passed on without a virus scan (" + why + ")");
}

/// ClamAV's names for a scan it broke off because the message holds more
/// data than it reads: the message goes on unscanned. Its limits on the
/// message's shape (nesting depth, file count, mail headers and parts) are
/// ways to hide a virus from it, so those names count as a virus.
/// ClamAV reports its own limits under these names exactly; a signature of a
/// database of anyone else's carries ".UNOFFICIAL" after its name, so a name
/// that only begins like a limit's is a signature's, and a virus.
constexpr std::array<std::string_view, 2> kSizeLimitsExceeded = {"Heuristics.Limits.Exceeded.MaxFileSize",
                                                                 "Heuristics.Limits.Exceeded.MaxScanSize"};
/// ClamAV's name for a scan it broke off at its own time limit. Whether a scan
/// gets there follows the machine's load, not the message: it is the scan's
/// time-out, never a virus.
constexpr std::string_view kScanTimeExceeded = "Heuristics.Limits.Exceeded.MaxScanTime";

bool StoppedAtSizeLimit(const std::string& name) {
  return std::find(kSizeLimitsExceeded.begin(), kSizeLimitsExceeded.end(), name) != kSizeLimitsExceeded.end();
}

/// The outcome of one clamdscan run.
struct ScanRun {
  bool timedOut = false;
  bool abandoned = false;  // the dispatcher is stopping
  int exitStatus = -1;
  std::string output;
};

}  // namespace

// ---- VirusScanThread ---------------------------------------------------------------

VirusScanThread::VirusScanThread(const VirusDispatchThread* owner)
    : owner_(owner), thread_("Virus Scan Thread", [this] { RunBody(); }) {}

VirusScanThread::~VirusScanThread() { Join(); }

bool VirusScanThread::StopRequested() const { return owner_ != nullptr && owner_->Stopping(); }

void VirusScanThread::Join() { thread_.Join(); }

void VirusScanThread::Run(std::function<void()> done) {
  Join();
  done_ = std::move(done);
  running_ = true;
  thread_.Run();
}

void VirusScanThread::RunBody() {
  // On an error the message file stays in "Temp" and goes back to the mail
  // server at the next start.
  platform::RunGuarded("Virus Scan Thread", [this] { Event_Run(); });
  ThisMessage.reset();
  running_ = false;
  if (done_) done_();
}

ScanVerdict VirusScanThread::ParseVirusResult(std::string_view output, const fs::path& file, int exitStatus) {
  const std::string prefix = file.string() + ": ";
  size_t at = output.find(prefix);
  while (at != std::string_view::npos && at != 0 && output[at - 1] != '\n') at = output.find(prefix, at + 1);
  if (at == std::string_view::npos) return {};
  std::string_view rest = output.substr(at + prefix.size());
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);

  if (exitStatus == 0 && platform::EqualsIgnoreCase(rest, "OK")) return {ScanVerdict::Kind::Clean, "OK"};
  constexpr std::string_view kFound = " FOUND";
  if (exitStatus == 1 && rest.size() > kFound.size() &&
      platform::EqualsIgnoreCase(rest.substr(rest.size() - kFound.size()), kFound)) {
    const std::string name = platform::Trim(rest.substr(0, rest.size() - kFound.size()));
    if (name == kScanTimeExceeded) return {ScanVerdict::Kind::TimedOut, "TIMEDOUT"};
    if (!name.empty()) return {ScanVerdict::Kind::Infected, name};
  }
  return {};
}

void VirusScanThread::Event_Run() {
  if (!ThisMessage) return;
  Message& message = *ThisMessage;
  message.Status = "Scanning";

  // clamdscan names the file by its real path; scanning that path lets its
  // line be found whatever links the folder path holds.
  std::error_code ec;
  fs::path file = fs::canonical(message.MessageFile, ec);
  if (ec) file = message.MessageFile;

  // The limit as it stood at the start holds for this scan; 0 or less is
  // none, unless the setting turns positive meanwhile.
  const int32_t timeout = Vars::Prefs().GetInt(Pref::VirusTimeout);
  const platform::Deadline deadline(std::chrono::seconds(std::max(timeout, 0)));

  // clamd would skip a larger file and call it clean.
  std::error_code sizeError;
  const auto size = static_cast<int64_t>(fs::file_size(file, sizeError));
  if (!sizeError && size > clamd::FileSizeLimit()) {
    LogUnscanned(message, std::to_string(size) + " bytes, larger than the " + std::to_string(clamd::FileSizeLimit()) +
                              " bytes ClamAV scans");
    Counts::VirusSkippedTotal++;
    Counts::VirusQueuedTotal--;
    message.VirusResult = "SKIPPED";
    HandleClean();
    ThisMessage.reset();
    return;
  }

  ScanRun run;
  const uint64_t daemon = clamd::DaemonGeneration();
  const auto program = clamd::ClamdscanProgram();
  platform::AsyncProcess scan;
  // clamdscan reaches the daemon through the checked descriptor of its
  // socket, which its configuration names; never by the socket's name.
  const platform::CheckedSocket socket = program ? clamd::ScanSocket() : platform::CheckedSocket{};
  platform::ProcessOptions options;
  options.passDescriptor = socket.descriptor.get();
  if (!program) {
    run.output = "The ClamAV scanner clamdscan was not found";
  } else if (!socket.descriptor.valid()) {
    run.output = "The ClamAV daemon's socket " + clamd::SocketPath().string() + " " + socket.reason;
  } else if (!scan.Start({program->string(), "--config-file=" + clamd::ScanConfigPath().string(), "--fdpass",
                          "--no-summary", file.string()},
                         options)) {
    run.output = std::string("clamdscan could not be run: ") + std::strerror(scan.Result().error);
  } else {
    const pid_t pid = scan.Pid();
    clamd::RegisterScan(pid);
    while (!scan.Wait(timeout > 0 ? deadline.Cap(kPollStep) : kPollStep)) {
      if (StopRequested()) {
        run.abandoned = true;
        break;
      }
      // Each look reads the clock, whether a limit holds or not.
      if (deadline.Passed() && Vars::Prefs().GetInt(Pref::VirusTimeout) > 0) {
        run.timedOut = true;
        clamd::clamdscan_stop(pid);
        break;
      }
    }
    scan.Close();
    clamd::Forget(pid);
    // clamdscan names the socket by the descriptor's path: the log names its place.
    run.output = platform::ReplaceAll(scan.Output(), platform::DescriptorPath(platform::kPassedDescriptor),
                                      clamd::SocketPath().string());
    run.exitStatus = scan.Result().exitStatus;
  }

  if (run.abandoned) {
    LogModule::WriteLog(3, "Virus scan of message " + FileNameOf(message) + " stopped; the message stays in " +
                               message.MessageFile.parent_path().string());
    ThisMessage.reset();
    return;
  }

  ScanVerdict verdict{ScanVerdict::Kind::TimedOut, "TIMEDOUT"};
  if (!run.timedOut) verdict = ParseVirusResult(run.output, file, run.exitStatus);
  clamd::clamd_IsRunning();  // collects a daemon that has ended, and its error output
  // A socket that refuses the connection has no daemon behind it: an outage,
  // never an answer of clamd's (the recovery it begins makes DaemonLost true).
  if (verdict.kind == ScanVerdict::Kind::Error) clamd::ConnectionRefused(socket, daemon);
  // A scan that failed because the daemon is gone or coming back is made
  // again once it runs, like a scan that timed out.
  const bool daemonLost = verdict.kind == ScanVerdict::Kind::Error && message.ScanAttempts < kMaxRequeues &&
                          clamd::DaemonLost(daemon);
  const bool limited = verdict.kind == ScanVerdict::Kind::Infected && StoppedAtSizeLimit(verdict.text);
  if (verdict.kind != ScanVerdict::Kind::TimedOut && !daemonLost && !limited) Counts::VirusScannedTotal++;
  message.VirusResult = verdict.text;
  Counts::VirusQueuedTotal--;

  switch (verdict.kind) {
    case ScanVerdict::Kind::Clean:
      LogModule::WriteLog(2, "VIRUS OK: From " + message.Sender + " at " + message.SenderIP + " for " +
                                 message.FirstRecipient() + " (Message " + FileNameOf(message) + ")");
      HandleClean();
      break;
    case ScanVerdict::Kind::TimedOut:
      if (message.ScanAttempts < kMaxRequeues) {
        message.ScanAttempts++;
        LogModule::WriteLog(3, "ClamAV timed out on message " + FileNameOf(message) +
                                   ".  Message requeued for scanning (attempt " + platform::Str(message.ScanAttempts) +
                                   ").");
        MessageModule::HandToVirusQueue(std::move(ThisMessage));
        break;
      }
      message.LogEntry = "TIMEDOUT: ClamAV timed out (" + Vars::Prefs().GetText(Pref::VirusTimeout) + " secs) on message " +
                         FileNameOf(message) + Origin(message);
      LogModule::WriteLog(1, message.LogEntry);
      MailAdminIf(Pref::notify_virus_errors, message.LogEntry, "[Quorvane] Virus Scanner Error");
      LogUnscanned(message, "ClamAV timed out on every attempt");
      HandleClean();
      break;
    case ScanVerdict::Kind::Error:
      if (daemonLost) {
        message.ScanAttempts++;
        LogModule::WriteLog(3, "ClamAV was not available for message " + FileNameOf(message) +
                                   ".  Message requeued for scanning (attempt " +
                                   platform::Str(message.ScanAttempts) + ").");
        MessageModule::HandToVirusQueue(std::move(ThisMessage));
        break;
      }
      message.LogEntry = "ERROR: " + platform::Trim(run.output) + " (Message " + FileNameOf(message) + ")";
      LogModule::WriteLog(1, message.LogEntry);
      MailAdminIf(Pref::notify_virus_errors, message.LogEntry, "[Quorvane] Virus Scanner Error");
      LogUnscanned(message, "the scanner failed");
      HandleClean();
      break;
    case ScanVerdict::Kind::Infected:
      if (limited) {
        // Not a virus: ClamAV stopped reading at a limit, so the rest of the
        // message was never scanned.
        LogUnscanned(message, "ClamAV stopped at its limits: " + verdict.text);
        Counts::VirusSkippedTotal++;
        HandleClean();
        break;
      }
      HandleVirus();
      break;
  }
  ThisMessage.reset();
}

void VirusScanThread::HandleVirus() {
  Message& message = *ThisMessage;
  message.LogEntry = "INFECTED: " + message.VirusResult + Origin(message) + " (Message " + FileNameOf(message) + ")";
  Counts::InfectedTotal++;
  const std::string action = Vars::Prefs().GetText(Pref::Infected_Action);
  const std::string folder = message.MessageFile.parent_path().string();
  if (platform::EqualsIgnoreCase(action, "Quarantine")) {
    if (MessageModule::MoveFile(message.MessageFile, Folders::QuarantinedFolder())) {
      message.MessageFile = Folders::QuarantinedFolder() / message.MessageFile.filename();
      platform::KeepPrivate(message.MessageFile);
      message.LogEntry += " QUARANTINED.";
    } else {
      message.LogEntry += " NOT QUARANTINED: the file could not be moved and stays in " + folder + ". It is tried again.";
      MessageModule::RetryHandOver(message.MessageFile, Folders::QuarantinedFolder(), "Quarantined",
                                   [kept = Folders::QuarantinedFolder() / message.MessageFile.filename()] {
                                     platform::KeepPrivate(kept);
                                   });
    }
  } else if (platform::EqualsIgnoreCase(action, "Delete")) {
    if (platform::DeleteFileAndFork(message.MessageFile)) {
      message.LogEntry += " DELETED.";
    } else {
      message.LogEntry += " NOT DELETED: the file could not be deleted and stays in " + folder + ".";
    }
  }
  LogModule::WriteLog(1, message.LogEntry);
  MailAdminIf(Pref::notify_infected, message.LogEntry, "[Quorvane] Infected Mail Found");
  ThisMessage.reset();
}

void VirusScanThread::HandleClean() {
  Message& message = *ThisMessage;
  if (!Vars::Prefs().GetSwitch(Pref::Spam_Scanning)) {
    MoveToIncoming(message);
    ThisMessage.reset();
  } else if (message.ExemptSpam) {
    const auto count = [] { Counts::SpamSkippedTotal++; };
    if (MoveToIncoming(message, count)) count();
    ThisMessage.reset();
  } else {
    MessageModule::HandToSpamQueue(std::move(ThisMessage));
  }
}

// ---- VirusDispatchThread -----------------------------------------------------------

void VirusDispatchThread::WakeForStop() {
  Vars::VirusScanner.Resume();
  WorkerDone();
}

void VirusDispatchThread::WorkerDone() {
  {
    std::lock_guard lock(doneMutex_);
    workerDone_ = true;
  }
  doneSignal_.notify_all();
}

void VirusDispatchThread::Event_Run() {
  for (auto& worker : workers_) {
    if (!worker) worker = std::make_unique<VirusScanThread>(this);
  }
  // One pass over the workers; an error in it is logged and the loop goes on.
  auto pass = [&] {
    // While the daemon is being started again, scans would only fail. The
    // wait is for the start's end, not a run of clock sleeps: those would move
    // a test's clock on and end the start's own time limit at once.
    while (!StopRequested() && !clamd::AwaitRecovery(kBusyWait)) {
    }
    bool started = false;
    for (auto& worker : workers_) {
      if (StopRequested()) break;
      if (worker->IsRunning()) continue;
      std::shared_ptr<Message> message = Vars::VirusQueue.TakeFirst();
      if (!message) break;
      worker->Join();
      worker->ThisMessage = std::move(message);
      worker->Run([this] { WorkerDone(); });
      started = true;
      Pause(kStartPause);
    }
    if (!started) {
      // All six are busy: wait for one to finish.
      std::unique_lock lock(doneMutex_);
      doneSignal_.wait_for(lock, kBusyWait, [this] { return workerDone_; });
      workerDone_ = false;
    }
  };
  while (!StopRequested()) {
    while (!StopRequested() && !Vars::VirusQueue.Empty()) {
      if (!platform::RunGuarded("Virus Dispatch Thread", pass)) Pause(kBusyWait);
    }
    if (StopRequested()) break;
    LogModule::WriteLog(3, "Suspending Virus Dispatch Thread ");
    if (!Vars::VirusScanner.Suspend()) break;
  }
  for (auto& worker : workers_) worker->Join();
}
