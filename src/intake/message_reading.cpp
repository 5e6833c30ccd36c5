// message_reading.cpp - the envelope, header block, sender IP and subject of a
// message file, and the corrupted-file path.
//
// Reading never goes past the data it was given: a 'STR#' shorter than its
// count and lengths announce, or with a negative count, gives no recipient,
// and a file without a recipient is set aside like one without an envelope.
#include <algorithm>
#include <string>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message_module.h"
#include "platform/big_endian.h"
#include "platform/files.h"
#include "platform/access.h"
#include "platform/fork_store.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace MessageModule {
namespace {

/// Moves the item into "Corrupted" (under a free name when its own is taken
/// there), then records the message as corrupted, logs and (on request) mails
/// the notice. An item that cannot be moved is logged as such and stays.
void SetAsideCorrupted(Message& message, const std::string& reason) {
  message.IsCorrupted = true;
  const std::filesystem::path kept = MoveFileUnderFreeName(message.MessageFile, Folders::CorruptedMailFolder());
  if (kept.empty()) {
    LogModule::WriteLog(1, "ERROR: Message file " + message.FileName + " " + reason +
                               " and appears to be corrupted. It could not be moved to Corrupted folder; it stays in " +
                               message.MessageFile.parent_path().string());
    return;
  }
  message.LogEntry = "ERROR: Message file " + message.FileName + " " + reason +
                     " and appears to be corrupted. It was moved to Corrupted folder.";
  if (kept.filename() != message.MessageFile.filename()) {
    message.LogEntry += " It is kept there as " + kept.filename().string() + ".";
  }
  message.MessageFile = kept;
  platform::KeepPrivate(kept);
  LogModule::WriteLog(1, message.LogEntry);
  if (Vars::Prefs().GetBool(Pref::notify_virus_errors)) {
    const std::string admin = Vars::Prefs().GetText(Pref::admin_email);
    EmailModule::CreateEmail(message.LogEntry, admin, admin, "[Quorvane] Application Error");
  }
}

const platform::Regex& IPPattern() {
  static const platform::Regex& pattern =
      *new platform::Regex(*platform::Regex::Compile(R"(\(([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})\))"));
  return pattern;
}

const platform::Regex& SubjectPattern() {
  static const platform::Regex& pattern = *new platform::Regex(*platform::Regex::Compile("Subject: (.*)"));
  return pattern;
}

/// The header block of `data`, the first bytes of a file: its lines up to
/// the first blank one, each followed by CR LF. `complete`: `data` is all
/// there is to read. Sets `ended` when the block is whole (a blank line, or
/// the end of complete data); otherwise more data is needed.
std::string HeaderBlockOf(std::string_view data, bool complete, bool& ended) {
  std::string block;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find_first_of("\r\n", at);
    // A CR at the very end may be the first half of a CR LF.
    if (end == std::string_view::npos || (!complete && data[end] == '\r' && end + 1 == data.size())) {
      if (!complete) {
        ended = false;
        return block;
      }
      end = data.size();
    }
    const std::string_view line = data.substr(at, end - at);
    if (platform::Trim(line).empty()) {
      ended = true;
      return block;
    }
    block += line;
    block += "\r\n";
    at = end;
    if (at < data.size()) at += data[at] == '\r' && at + 1 < data.size() && data[at + 1] == '\n' ? 2 : 1;
  }
  ended = complete;
  return block;
}

}  // namespace

bool DecodeResources(std::string_view senderData, std::string_view recipientsData, Message& message) {
  message.Sender = senderData.empty() ? std::string() : platform::Trim(senderData.substr(1));
  message.Recipients.assign(1, std::string());
  if (recipientsData.size() < 2) return false;
  if (static_cast<int16_t>(platform::be::U16(recipientsData, 0)) < 0) return false;
  const auto recipients = platform::DecodeStringList(recipientsData);
  if (!recipients) return false;
  message.Recipients.insert(message.Recipients.end(), recipients->begin(), recipients->end());
  return true;
}

void GetResources(Message& message) {
  message.FileName = message.MessageFile.filename().string();
  const platform::ItemInfo item = platform::InspectItem(message.MessageFile);
  if (item.kind != platform::ItemKind::Regular) {
    SetAsideCorrupted(message, "is " + platform::ItemKindText(item.kind) + ", not a message");
    return;
  }
  const platform::ForkRead fork = platform::ReadResourceFork(message.MessageFile);
  if (fork.status == platform::ForkStatus::None) {
    SetAsideCorrupted(message, "has no resource fork");
    return;
  }
  if (fork.status == platform::ForkStatus::Damaged) {
    SetAsideCorrupted(message, "has a damaged resource fork (" + fork.error + ")");
    return;
  }
  auto data = [&](std::string_view type) -> std::string_view {
    const platform::Resource* resource = fork.resources.Find(type, platform::kEnvelopeId);
    return resource ? std::string_view(resource->data) : std::string_view();
  };
  const bool decoded = DecodeResources(data(platform::kSenderType), data(platform::kRecipientsType), message);
  const std::string_view flags = data(platform::kFlagsType);
  message.AuthorizedSender = flags.size() >= 1 && flags[0] != 0;
  message.AuthorizedRelay = flags.size() >= 2 && flags[1] != 0;
  if (!decoded || message.Recipients.size() < 2) {
    SetAsideCorrupted(message, "has no envelope recipient");
  } else if (!platform::EncodePString(message.Sender)) {
    // The envelope could never be written back into a delivered copy.
    SetAsideCorrupted(message, "has an envelope sender longer than 255 bytes");
  }
}

void GetHeaders(Message& message) { message.Headers = ReadHeaderBlock(message.MessageFile); }

std::string ReadHeaderBlock(const std::filesystem::path& file) {
  platform::Descriptor in(platform::OpenRegularFile(file));
  if (!in.valid()) return {};
  std::string data;
  char buffer[16384];
  for (;;) {
    const size_t wanted = std::min(sizeof buffer, kMaxHeaderBlockRead - data.size());
    const ssize_t got = platform::ReadSome(in.get(), buffer, wanted);
    const bool complete = got <= 0 || data.size() + static_cast<size_t>(got) >= kMaxHeaderBlockRead;
    if (got > 0) data.append(buffer, static_cast<size_t>(got));
    bool ended = false;
    std::string block = HeaderBlockOf(data, complete, ended);
    if (ended) return block;
  }
}

void GetIPSubject(Message& message) {
  const std::string& headers = message.Headers;
  const auto ip = IPPattern().Search(headers);
  message.SenderIP = ip ? ip->Group(1) : "<Unknown IP>";

  const size_t ipAt = headers.find("(" + message.SenderIP + ")");
  const std::string_view before = std::string_view(headers).substr(0, ipAt);
  constexpr std::string_view kReceivedFrom = "Received: from ";
  const size_t from = platform::FindIgnoreCase(before, kReceivedFrom);
  if (from == std::string::npos) {
    message.HELOname.clear();
  } else {
    const size_t nameAt = from + kReceivedFrom.size();
    const size_t next = platform::FindIgnoreCase(before, kReceivedFrom, nameAt);
    message.HELOname = std::string(before.substr(nameAt, next == std::string::npos ? std::string::npos : next - nameAt));
  }

  const auto subject = SubjectPattern().Search(headers);
  message.Subject = subject ? subject->Group(1) : "<No Subject>";
}

std::string GetSource(const Message& message) { return EmailModule::ReadMessageText(message.MessageFile); }

std::string GetNewSource(const Message& message) { return EmailModule::ReadMessageText(message.MessageTempFile); }

}  // namespace MessageModule
