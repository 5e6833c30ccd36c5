// routing.cpp - routing a message to a queue or back to the mail server, and
// delivering the spam scanner's rewritten copy.
//
// Counters record what happened: a hand-back whose move failed counts
// nothing, is logged at level 1 here, and leaves the file where it was.
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message_module.h"
#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/text.h"

namespace MessageModule {
namespace {

// Logs the failure at level 1 and always returns false, so DeliverMessage can end with `return
// DeliveryFailed(...)`; it neither moves nor deletes any file.
bool DeliveryFailed(const Message& message, const std::string& reason) {
  LogModule::WriteLog(1, "ERROR: Could not deliver message " + message.FileName + " (" +
                             message.MessageTempFile.filename().string() + "): " + reason +
                             ". The message file is kept.");
  return false;
}

}  // namespace

// The gauge is raised before the append, so a consumer that takes the message
// and lowers the gauge at once never drives it below zero.
void HandToVirusQueue(std::shared_ptr<Message> message) {
  Counts::VirusQueuedTotal++;
  Vars::VirusQueue.Append(std::move(message));
  Vars::VirusScanner.Resume();
}

// Same order as the virus hand-off: count, append, then Resume(), so the scanner is only resumed
// once the message is already in the queue.
void HandToSpamQueue(std::shared_ptr<Message> message) {
  Counts::SpamQueuedTotal++;
  Vars::SpamQueue.Append(std::move(message));
  Vars::SpamScanner.Resume();
}

// Returns true only when the move worked at once. On failure it logs, passes `done` to
// RetryHandOver instead of running it, and returns false, so the caller counts only on true.
bool MoveMessageFile(const Message& message, const std::filesystem::path& folder, std::string_view folderName,
                     std::function<void()> done) {
  if (MoveFile(message.MessageFile, folder)) return true;
  LogModule::WriteLog(1, "ERROR: Message file " + message.MessageFile.filename().string() + " could not be moved to " +
                             std::string(folderName) + "; it stays in " + message.MessageFile.parent_path().string() +
                             " and is tried again");
  RetryHandOver(message.MessageFile, folder, std::string(folderName), std::move(done));
  return false;
}

void RemoveDeliveredFile(const std::filesystem::path& received) {
  std::error_code ec;
  // Succeeds when the delete worked or nothing is left at the path. symlink_status is used, so a
  // leftover link still counts as present and gets logged.
  if (platform::DeleteFileAndFork(received) || !std::filesystem::exists(std::filesystem::symlink_status(received, ec))) return;
  LogModule::WriteLog(1, "ERROR: Message file " + received.filename().string() +
                             " was delivered but could not be removed from " + received.parent_path().string() +
                             "; remove it by hand before the next start");
}

void RemoveDeliveredFile(const Message& message) { RemoveDeliveredFile(message.MessageFile); }

bool PassStraightBack(Message& message) {
  // Both counters go up together, either at once after a direct move or through the retry's
  // callback after a failed one.
  const auto count = [] {
    Counts::SkippedTotal++;
    Counts::DeliveredTotal++;
  };
  if (!MoveMessageFile(message, Folders::IncomingMailFolder(), "Incoming Mail", count)) return false;
  count();
  return true;
}

// Takes the pointer by reference and resets it at the end, so the caller's pointer is empty
// afterwards whichever route was taken.
void QueueMessage(std::shared_ptr<Message>& message) {
  GetHeaders(*message);
  GetIPSubject(*message);
  // Trained spam or ham skips the routing lists.
  if (!message->TrainedSpam && !message->TrainedHam) CheckRoutingLists(*message);
  message->Status = "Queued";
  // Virus scanning comes first. Spam-only messages count as virus-skipped. A message exempt from
  // both, or with both switches off, goes straight back to Incoming Mail.
  if (!message->ExemptVirus && Vars::Prefs().GetSwitch(Pref::Virus_Scanning)) {
    HandToVirusQueue(std::move(message));
  } else if (!message->ExemptSpam && Vars::Prefs().GetSwitch(Pref::Spam_Scanning)) {
    Counts::VirusSkippedTotal++;
    HandToSpamQueue(std::move(message));
  } else {
    // The result is ignored: a failed move is already logged and handed to RetryHandOver by
    // MoveMessageFile.
    PassStraightBack(*message);
  }
  message.reset();
}

bool DeliverMessage(Message& message) {
  const auto sender = platform::EncodePString(message.Sender);
  std::vector<std::string> recipients;
  // The first recipient is left out of the envelope. Recipients {a, b, c} give {b, c}; one
  // recipient or none gives an empty list.
  if (message.Recipients.size() > 1) recipients.assign(message.Recipients.begin() + 1, message.Recipients.end());
  const auto recipientList = platform::EncodeStringList(recipients);
  // Checked before the fork is read or written, so this failure leaves the temp file as it was.
  if (!sender || !recipientList) return DeliveryFailed(message, "an envelope address is longer than 255 bytes");

  platform::ForkRead fork = platform::ReadResourceFork(message.MessageTempFile);
  // Only a damaged fork stops delivery; any other status goes on with the resources that were
  // read.
  if (fork.status == platform::ForkStatus::Damaged) {
    return DeliveryFailed(message, "its resource fork is damaged (" + fork.error + ")");
  }
  fork.resources.Add({std::string(platform::kSenderType), platform::kEnvelopeId, "", 0, *sender});
  fork.resources.Add({std::string(platform::kRecipientsType), platform::kEnvelopeId, "", 0, *recipientList});
  fork.resources.Add({std::string(platform::kBodyType), platform::kEnvelopeId, "", 0, std::string(platform::kBodyKind822)});
  std::error_code ec;
  if (!platform::WriteResourceFork(message.MessageTempFile, fork.resources, "TEXT", "????", &ec)) {
    return DeliveryFailed(message, "its resource fork could not be written (" + ec.message() + ")");
  }
  // The move comes after the fork write, so the copy that lands in Incoming Mail already carries
  // its envelope.
  if (!MoveFile(message.MessageTempFile, Folders::IncomingMailFolder())) {
    // Tried again while the program runs; the received file goes once the
    // copy is in.
    RetryHandOver(message.MessageTempFile, Folders::IncomingMailFolder(), "Incoming Mail",
                  [received = message.MessageFile] {
                    // The delivered count and the removal of the received file wait for the
                    // retried move, so the received file is not deleted before the copy is in.
                    Counts::DeliveredTotal++;
                    RemoveDeliveredFile(received);
                  });
    return DeliveryFailed(message, "it could not be moved to Incoming Mail; it is tried again");
  }
  // The received file is not removed here.
  Counts::DeliveredTotal++;
  return true;
}

}  // namespace MessageModule
