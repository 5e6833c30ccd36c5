// message.cpp - the Message record and the intake decision made with it.
#include "intake/message.h"

#include <cmath>
#include <system_error>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message_module.h"
#include "platform/files.h"
#include "platform/text.h"

Message::~Message() {
  try {
    LogModule::WriteLog(3, "Message object " + FileName + " released.");
  } catch (...) {
    // A destructor never throws; the line is lost, the message is not.
  }
}

const std::string& Message::FirstRecipient() const {
  // Allocated once and never freed, so the reference returned stays valid even during process
  // exit; it is returned when Recipients holds only element 0 or nothing.
  static const std::string& kNone = *new std::string;
  return Recipients.size() > 1 ? Recipients[1] : kNone;
}

bool Message::IsAuthRelay() const {
  return (Vars::Prefs().GetBool(Pref::Skip_SMTPAuth) && AuthorizedSender) ||
         (Vars::Prefs().GetBool(Pref::Skip_Relays) && AuthorizedRelay);
}

bool Message::IsTooLarge() {
  const int64_t limit = Vars::Prefs().GetInt(Pref::MaxScanSize);
  // A limit of 0 means no limit, and a size equal to the limit is still scanned: limit 1000, size
  // 1000 is not too large.
  if (limit == 0 || limit >= MessageSize) return false;
  // This path skips QueueMessage, so the header block, IP and subject are read here only so the
  // log line can name them.
  MessageModule::GetHeaders(*this);
  MessageModule::GetIPSubject(*this);
  LogModule::WriteLog(1, "SKIPPED: Message size limit (" + platform::Str(Vars::Prefs().GetNumber(Pref::MaxScanSize) / 1024) +
                             "k) exceded on message " + MessageFile.filename().string() + " from " + Sender + " at " +
                             SenderIP + " for " + FirstRecipient() + " (" +
                             platform::Str(std::round(static_cast<double>(MessageSize) / 1024.0)) + "k)");
  return true;
}

std::shared_ptr<Message> Message::Create(const std::filesystem::path& messageFile) {
  auto message = std::make_shared<Message>();
  message->ReceivedTime = platform::GetClock().Now();
  Counts::ReceivedTotal++;
  message->MessageFile = messageFile;
  message->MessageSize = static_cast<int64_t>(platform::InspectItem(messageFile).size);

  MessageModule::GetResources(*message);
  if (message->IsCorrupted) return message;

  // Training is checked first so that a training message is queued even when its sender or size
  // would pass it unscanned.
  MessageModule::CheckTrainingLists(*message);
  const bool pass = message->IsAuthRelay() || message->IsTooLarge();
  if (pass && !message->TrainedHam && !message->TrainedSpam) {
    MessageModule::PassStraightBack(*message);
    return message;
  }
  // QueueMessage clears its argument, so it gets a copy and the caller still receives the record.
  auto routed = message;
  MessageModule::QueueMessage(routed);
  return message;
}
