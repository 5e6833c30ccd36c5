// spam_handling.cpp - the spam, ham and spam-trap paths that end a message's
// way through spam scanning.
//
// Each path writes exactly one verdict line ("SPAM(", "HAM(", "SPAMTRAP: "),
// which the nightly log summary counts, and lowers the queued gauge once. The
// report and bounce builders run first, while both message files are still in
// place; an error inside one is logged and the path carries on.
#include <functional>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/text.h"
#include "spam/reports.h"
#include "spam/spam_scan.h"

namespace {

std::string NameOf(const Message& message) { return message.MessageFile.filename().string(); }

// " From <sender> at <IP> for <first recipient> (Message <name>)"
std::string LineText(const Message& message) {
  return " From " + message.Sender + " at " + message.SenderIP + " for " + message.FirstRecipient() + " (Message " +
         NameOf(message) + ")";
}

// Runs one mail builder; an error inside it is logged and goes no further.
void Guarded(const std::string& what, const Message& message, const std::function<void()>& build) {
  try {
    build();
  } catch (const std::exception& error) {
    LogModule::WriteLog(1, "ERROR: The " + what + " for message " + NameOf(message) + " was not sent: " +
                               error.what());
  }
}

// Delivers SpamAssassin's copy; the received file is deleted only once the
// copy is in "Incoming Mail" (DeliverMessage logs a failure, and the received
// file then stays in "Temp").
void DeliverCopy(Message& message) {
  if (MessageModule::DeliverMessage(message)) MessageModule::RemoveDeliveredFile(message);
}

// Hands the received file to the learning thread through "LearnSpam".
void KeepForLearning(const Message& message) {
  const std::filesystem::path folder = Folders::LearnSpamFolder();
  const auto wake = [] { Vars::LearnerReporter.Resume(); };
  if (MessageModule::MoveMessageFile(message, folder, folder.string(), wake)) wake();
}

}  // namespace

void SpamScanThread::HandleSpam(Message& message) {
  if (Vars::Prefs().GetBool(Pref::Spam_Admin_Report)) {
    Guarded("spam report", message, [&message] { Reports::CreateSpamReportEmail(message); });
  }
  if (Vars::Prefs().GetBool(Pref::Bounce_Canned_Spam)) {
    Guarded("spam bounce", message, [&message] { Reports::CreateSpamBounceEmail(message); });
  }
  LogModule::WriteLog(1, "SPAM(" + Reports::FormatOneDecimal(message.SpamScore) + "/" +
                             Reports::FormatOneDecimal(message.SpamThreshold) + "):" + LineText(message));

  if (!Reports::ExceedsCanSpamScore(message.SpamScore)) {
    DeliverCopy(message);
  } else {
    if (message.AutoLearned) {
      platform::DeleteFileAndFork(message.MessageFile);
    } else {
      KeepForLearning(message);
    }
    LogModule::WriteLog(1, "SPAM DELETED: Spam exceeded 'Can Spam' threshold of " +
                               Reports::FormatOneDecimal(Vars::Prefs().GetNumber(Pref::Can_Spam_Score)) + ". (Message " +
                               NameOf(message) + ")");
    platform::DeleteFileAndFork(message.MessageTempFile);
  }
  Counts::SpamScannedTotal++;
  Counts::SpamQueuedTotal--;
}

void SpamScanThread::DeliverHam(Message& message) {
  DeliverCopy(message);
  std::string text = "HAM(" + Reports::FormatPlain(message.SpamScore) + "/" +
                     Reports::FormatPlain(message.SpamThreshold) + "):" + LineText(message);
  if (message.SpamScore == 0.0 && message.SpamThreshold == 0.0) {
    text += " Size = " + platform::Str(message.MessageSize);
  }
  LogModule::WriteLog(2, text);
  Counts::SpamScannedTotal++;
  Counts::SpamQueuedTotal--;
}

void SpamScanThread::HandleSpamTrap(Message& message) {
  LogModule::WriteLog(1, "SPAMTRAP:" + LineText(message));
  Counts::SpamTrapsTriggered++;
  if (Vars::Prefs().GetBool(Pref::Spam_Admin_Report)) {
    Guarded("spam-trap report", message, [&message] { Reports::CreateSpamTrapReportEmail(message); });
  }
  KeepForLearning(message);
  Counts::SpamQueuedTotal--;
}
