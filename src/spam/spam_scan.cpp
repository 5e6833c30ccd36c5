// spam_scan.cpp - the spam worker's thread, its spamc run and its verdict.
#include "spam/spam_scan.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "spam/spam_dispatch.h"
#include "spam/spamd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kRestartWaitStep = 10000ms;
constexpr std::chrono::milliseconds kPollStep = 500ms;

std::string NameOf(const Message& message) { return message.MessageFile.filename().string(); }

const platform::Regex& StatusPattern() {
  static const platform::Regex pattern = *platform::Regex::Compile(
      "(?m)^X-Spam-Status: (Yes|No)+, score=(-?[\\d]+\\.[\\d]+) required=([\\d]+\\.[\\d]+)");
  return pattern;
}

const platform::Regex& AutolearnedPattern() {
  static const platform::Regex pattern = *platform::Regex::Compile("(?m)^X-Spam-Autolearned: spam");
  return pattern;
}

/// The level-1 line of a message handed to the mail server without a spam
/// verdict.
void LogUnscanned(const Message& message, const std::string& why) {
  LogModule::WriteLog(1, "SKIPPED: Message " + NameOf(message) + " from " + message.Sender + " at " +
                             message.SenderIP + " for " + message.FirstRecipient() +
                             " was passed on without a spam scan (" + why + ")");
}

}  // namespace

int64_t SpamScanThread::SpamcSizeLimit() {
  const int64_t size = Vars::Prefs().GetInt(Pref::MaxScanSize);
  return size <= 0 || size > kSpamcMaxSize ? kSpamcMaxSize : size;
}

std::chrono::seconds SpamScanThread::RetryPause(int32_t attempt) {
  return kFirstRetryPause * (int64_t{1} << std::clamp(attempt - 1, 0, 20));
}

// ---- One run ---------------------------------------------------------------

void SpamScanThread::Event_Run() {
  const std::shared_ptr<Message> message = ThisMessage;
  if (!message) return;
  States::SpamScannersRunning++;
  try {
    if (message->IsSpamTrap) {
      HandleSpamTrap(*message);
    } else {
      Scan(message);
    }
  } catch (const std::exception& error) {
    LogModule::WriteLog(1, "ERROR: The spam scan of message " + NameOf(*message) + " ended with an error: " +
                               error.what());
  } catch (...) {
    LogModule::WriteLog(1, "ERROR: The spam scan of message " + NameOf(*message) + " ended with an unknown error");
  }
  States::SpamScannersRunning--;
  ThisMessage.reset();
}

std::string SpamScanThread::ScanCommand::Text() const {
  return platform::CommandText(argv) + " < " + platform::CommandText({input.string()}) + " > " +
         platform::CommandText({output.string()});
}

SpamScanThread::ScanCommand SpamScanThread::BuildScanCommand(const Message& message) {
  ScanCommand command;
  // -x: when the daemon fails, spamc gives nothing back (and an error exit)
  // rather than the message itself, whose own X-Spam-Status would be read as
  // the verdict.
  // spamc reaches the daemon's socket through the checked descriptor it is
  // handed, never by the socket's name.
  command.argv = {Vars::SpamAssassinPath.Get() + "spamc", "-x", "-s", platform::Str(SpamcSizeLimit()), "-U",
                  platform::DescriptorPath(platform::kPassedDescriptor)};
  command.input = message.MessageFile;
  command.output = Folders::WorkingFolder() / platform::DerivedName(NameOf(message), "_Deliver");
  return command;
}

bool SpamScanThread::Stopping() const { return owner_ != nullptr && owner_->Stopping(); }

void SpamScanThread::Scan(const std::shared_ptr<Message>& record) {
  Message& message = *record;
  const ScanCommand command = BuildScanCommand(message);
  LogModule::WriteLog(3, command.Text());

  // A scan stopped at the quit leaves no scratch copy: the message itself
  // stays in "Temp" for the next start.
  const auto leftInTemp = [&message, &command] {
    platform::DeleteFileAndFork(command.output);
    LogModule::WriteLog(3, "Spam scan of message " + NameOf(message) + " stopped; the message stays in " +
                               message.MessageFile.parent_path().string());
  };
  auto& clock = platform::GetClock();
  // spamc passes a message over its -s limit through unchanged, with the
  // sender's own headers: such a message is not given to it.
  std::error_code sizeError;
  const auto size = static_cast<int64_t>(fs::file_size(message.MessageFile, sizeError));
  if (!sizeError && size > SpamcSizeLimit()) {
    LogUnscanned(message, platform::Str(size) + " bytes, larger than the " + platform::Str(SpamcSizeLimit()) +
                              " bytes SpamAssassin is given");
    if (MessageModule::MoveMessageFile(message, Folders::IncomingMailFolder(), "Incoming Mail")) {
      Counts::SpamSkippedTotal++;
    }
    Counts::SpamQueuedTotal--;
    return;
  }
  while (States::SARestartInProgress && !Stopping() && clock.Sleep(kRestartWaitStep)) {
  }
  if (Stopping()) return leftInTemp();
  if (!spamd::spamd_status()) {
    spamd::spamd_recover();
  } else {
    States::SpamdRestartAttempts = 0;
  }

  // Only a spamc that ended well has an answer; anything else (not started,
  // an error exit, a signal) may have left a partial or fallback copy.
  bool answered = false;
  const platform::CheckedSocket socket = spamd::OpenSocket();
  platform::ProcessOptions options;
  options.stdinFile = command.input;
  options.stdoutFile = command.output;
  options.passDescriptor = socket.descriptor.get();
  platform::AsyncProcess spamc;
  if (!socket.descriptor.valid()) {
    // Nothing but the daemon's own socket is ever connected: the message
    // waits as when the daemon is gone, and a running daemon is restarted
    // to make its socket anew.
    LogModule::WriteLog(3, "No socket of the SpamAssassin daemon for message " + NameOf(message) + ": " +
                               spamd::SocketPath().string() + " " + socket.reason);
    if (spamd::spamd_status()) spamd::RestartForSocket(socket.reason);
  } else if (!spamc.Start(command.argv, options)) {
    LogModule::WriteLog(1, "ERROR: Could not run " + command.argv[0] + ": " + std::strerror(spamc.Result().error));
  } else {
    ScanPID = spamc.Pid();
    while (!spamc.Wait(kPollStep)) {
      if (Stopping()) {
        spamc.Close();
        ScanPID = 0;
        return leftInTemp();
      }
    }
    ScanPID = 0;
    const platform::ProcessResult result = spamc.Result();
    spamc.Close();
    const std::string output = platform::Trim(result.output);
    if (!output.empty()) LogModule::WriteLog(3, output);
    if (result.exitStatus != 0) {
      LogModule::WriteLog(1, "Error Code " + platform::Str(result.exitStatus) +
                                 (result.termSignal != 0 ? " (signal " + platform::Str(result.termSignal) + ")" : ""));
      // A socket that refuses the connection has no daemon behind it: the
      // message waits as for a wrong item there, and the daemon is restarted.
      spamd::ConnectionRefused(socket);
    } else {
      answered = true;
    }
  }

  message.MessageTempFile = command.output;
  // An output equal to the input is the message passed through unscanned;
  // its headers are the sender's, never a verdict.
  if (answered && platform::SameFileBytes(command.input, command.output)) {
    LogModule::WriteLog(3, "spamc returned message " + NameOf(message) + " unchanged; no verdict");
    answered = false;
  }
  const std::string block = answered ? MessageModule::ReadHeaderBlock(message.MessageTempFile) : std::string();
  message.SpamHeaders = block;

  if (!block.empty()) {
    ParseSpamHeaders(message, block);
    if (message.SpamThreshold > 0 && message.SpamScore >= message.SpamThreshold) {
      Counts::SpamTotal++;
      HandleSpam(message);
    } else if (message.SpamThreshold > 0) {
      DeliverHam(message);
    } else if (message.ScanAttempts < kMaxScanAttempts) {
      if (!PauseBeforeRetry(message)) return leftInTemp();
      Requeue(record, "a 0/0 response");
    } else {
      DeliverHam(message);
      LogModule::WriteLog(1, "Message skipped due to 0/0 response from SpamAssassin after " +
                                 platform::Str(message.ScanAttempts) + " attempts.  (Message file " + NameOf(message) +
                                 ")");
      Counts::SpamSkippedTotal++;
    }
  } else if (message.ScanAttempts < kMaxScanAttempts) {
    if (!PauseBeforeRetry(message)) return leftInTemp();
    Requeue(record, "no response");
  } else {
    LogModule::WriteLog(1, "Message skipped due to no response from SpamAssassin.  (Message file " + NameOf(message) +
                               ")");
    MessageModule::MoveMessageFile(message, Folders::IncomingMailFolder(), "Incoming Mail");
    platform::DeleteFileAndFork(message.MessageTempFile);  // whatever spamc left, no copy of anything
    Counts::SpamSkippedTotal++;
    Counts::SpamQueuedTotal--;
  }
}

// Waits before a requeue, longer after each, so a daemon that is down or
// coming back is waited out; false when the dispatcher stops meanwhile.
bool SpamScanThread::PauseBeforeRetry(const Message& message) {
  constexpr std::chrono::milliseconds kStep = 1000ms;
  const platform::Deadline pause(RetryPause(message.ScanAttempts + 1));
  while (!pause.Passed()) {
    if (Stopping() || !pause.Sleep(kStep)) return false;
  }
  return !Stopping();
}

// The message goes back to the end of the queue, still counted as queued; the
// dispatcher is woken so it does not wait for the next arrival.
void SpamScanThread::Requeue(const std::shared_ptr<Message>& record, const std::string& what) {
  Message& message = *record;
  message.ScanAttempts++;
  LogModule::WriteLog(3, "Spamd returned " + what + " on message " + NameOf(message) +
                             ".  Message requeued for scanning (attempt " + platform::Str(message.ScanAttempts) + ").");
  Vars::SpamQueue.Append(record);
  Vars::SpamScanner.Resume();
}

void SpamScanThread::ParseSpamHeaders(Message& message, const std::string& block) {
  if (const auto status = StatusPattern().Search(block)) {
    message.SpamScore = platform::Val(platform::Trim(status->Group(2)));
    message.SpamThreshold = platform::Val(platform::Trim(status->Group(3)));
  } else {
    message.SpamScore = 0.0;
    message.SpamThreshold = 0.0;
  }
  if (AutolearnedPattern().Matches(block)) {
    message.AutoLearned = true;
    LogModule::WriteLog(3, "Message " + NameOf(message) + " already Autolearned as Spam");
  }
}
