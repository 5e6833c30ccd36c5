// message_reading.cpp - the envelope, header block, sender IP and subject of a
// message file, and the corrupted-file path.
//
// Reading never goes past the data it was given: a 'STR#' shorter than its
// count and lengths announce, or with a negative count, gives no recipient,
// and a file without a recipient is set aside like one without an envelope.
#include <fstream>
#include <string>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message_module.h"
#include "platform/big_endian.h"
#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace MessageModule {
namespace {

/// Records the message as corrupted, logs and (on request) mails the notice,
/// then moves the file into "Corrupted".
void SetAsideCorrupted(Message& message, const std::string& reason) {
  message.LogEntry = "ERROR: Message file " + message.FileName + " " + reason +
                     " and appears to be corrupted. It was moved to Corrupted folder.";
  LogModule::WriteLog(1, message.LogEntry);
  if (Vars::Prefs().GetBool("notify_virus_errors")) {
    const std::string admin = Vars::Prefs().GetText("admin_email");
    EmailModule::CreateEmail(message.LogEntry, admin, admin, "[Quorvane] Application Error");
  }
  message.IsCorrupted = true;
  MoveMessageFile(message, Folders::CorruptedMailFolder(), "Corrupted folder");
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

/// Reads one line without its end (CR LF, CR or LF); false at the end of the
/// stream with nothing read.
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) return !line.empty();
    if (c == '\n') return true;
    if (c == '\r') {
      if (buffer->sgetc() == '\n') buffer->sbumpc();
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
}

std::string ReadOrEmpty(const std::filesystem::path& file) {
  if (file.empty()) return {};
  return platform::ReadWholeFile(file).value_or(std::string());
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
  }
}

void GetHeaders(Message& message) { message.Headers = ReadHeaderBlock(message.MessageFile); }

std::string ReadHeaderBlock(const std::filesystem::path& file) {
  std::string block;
  std::ifstream in(file, std::ios::binary);
  if (!in) return block;
  std::string line;
  while (ReadLine(in, line) && !platform::Trim(line).empty()) {
    block += line;
    block += "\r\n";
  }
  return block;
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

std::string GetSource(const Message& message) { return ReadOrEmpty(message.MessageFile); }

std::string GetNewSource(const Message& message) { return ReadOrEmpty(message.MessageTempFile); }

}  // namespace MessageModule
