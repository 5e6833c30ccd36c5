// reports.cpp - the spam report, the spam-trap report and their hand-over to
// the mail server.
#include "spam/reports.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/email.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/clock.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace Reports {
namespace {

constexpr const char* kCRLF = "\r\n";

std::string AdminAddress() { return Vars::Prefs().GetText(Pref::admin_email); }

// The text between the first `open` (case ignored) and the next `open` or the
// end; "" when there is no `open`.
std::string FieldAfter(std::string_view text, std::string_view open) {
  const size_t start = platform::FindIgnoreCase(text, open);
  if (start == std::string_view::npos) return {};
  const size_t from = start + open.size();
  const size_t end = platform::FindIgnoreCase(text, open, from);
  // Returns everything after the first match when `open` occurs only once. For example, text
  // "xAByAB" with open "AB" gives start 1, from 3 and end 4, so the result is "y".
  return std::string(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// The text of the header field that begins right after `at` in a header
// block: up to the first line end that no blank or TAB follows (the end of a
// folded field), or the end of the block.
std::string_view FieldValue(std::string_view block, size_t at) {
  size_t end = at;
  for (;;) {
    // A line end may be CR LF, a lone CR or a lone LF. Only the line ends decide where the field
    // stops.
    end = block.find_first_of("\r\n", end);
    if (end == std::string_view::npos) return block.substr(at);
    // CR LF takes two bytes and any other line end takes one. `next` is the first byte of the
    // following line.
    size_t next = end + (block[end] == '\r' && end + 1 < block.size() && block[end + 1] == '\n' ? 2 : 1);
    // For block "A: x\r\n y\r\nB: z" and at 3, the CR at 4 is followed by a blank, so the scan
    // goes on. The CR at 8 is followed by 'B', so the result is "x\r\n y". A line end at the very
    // end of the block also ends the field.
    if (next >= block.size() || (block[next] != ' ' && block[next] != '\t')) return block.substr(at, end - at);
    end = next;
  }
}

}  // namespace

void RequireRegularMessageFile(const fs::path& file) {
  // Only the file's name goes into the exception text, not its folder.
  if (platform::InspectItem(file).kind != platform::ItemKind::Regular ||
      platform::ReadRegularFile(file, 0, true).failure == platform::ReadFailure::Unreadable) {
    throw std::runtime_error("the message file " + file.filename().string() + " is not a readable regular file");
  }
}

namespace {

// The message's facts as the spam-trap report lists them, one a line; outside
// text, so without control characters.
std::string MessageFacts(const Message& message) {
  // Every line ends in CR LF. The stripping keeps a sender's CR or LF from starting a header or
  // MIME part of its own.
  std::string text;
  text += "Subject: " + platform::StripControls(message.Subject) + kCRLF;
  text += "Sender: " + platform::StripControls(message.Sender) + kCRLF;
  text += "Recipient: " + platform::StripControls(message.FirstRecipient()) + kCRLF;
  text += "Received From: " + platform::StripControls(message.SenderIP) + kCRLF;
  return text;
}

// The received file as the last part, and the closing delimiter.
std::string AttachmentClosing(const Message& message, const std::string& boundary) {
  // Checked first, so an unreadable file throws before any part is built and no report is handed
  // over.
  RequireRegularMessageFile(message.MessageFile);
  std::string text = "--" + boundary + kCRLF;
  text += EmailModule::CreateAppleDoubleAttachment(message.MessageFile);
  text += kCRLF;
  text += "--" + boundary + "--" + kCRLF;
  // Adds empty lines after the closing delimiter's own line end.
  text += "\r\n\r\n";
  return text;
}

}  // namespace

std::string FormatOneDecimal(double value) {
  char buffer[64];
  // "%.1f" rounds to one decimal, so 12.34 becomes "12.3" and 5 becomes "5.0".
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string text = buffer;
  const bool negative = text.starts_with('-');
  std::string digits = negative ? text.substr(1) : text;
  // Only the single zero that "%.1f" puts before the point is dropped: "0.4" becomes ".4", while
  // "10.4" stays as it is.
  if (digits.starts_with("0.")) digits.erase(0, 1);
  // A value that rounds to zero loses its sign: -0.04 gives "-0.0", then digits ".0", so the
  // result is ".0", not "-.0".
  const bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (negative && !zero ? "-" : "") + digits;
}

std::string FormatPlain(double value) { return platform::Str(value); }

std::string NewBoundary() { return kBoundaryPrefix + platform::Str(platform::GetClock().Ticks()); }

// The text continues the caller's header block. It ends with the text part's empty line, so the
// caller appends the part's body right after it.
std::string MimeOpening(const std::string& boundary) {
  std::string text;
  text += "Mime-version: 1.0\r\n";
  text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  // This empty line ends the mail's header block. Everything before it belongs to the caller's
  // From, To, Subject and X-Spam-Status fields.
  text += kCRLF;
  text += "This is a multi-part message in MIME format.\r\n";
  text += kCRLF;
  text += "--" + boundary + kCRLF;
  text += "Content-Type: text/plain\r\n";
  text += "Content-Disposition: inline\r\n";
  text += "Content-Transfer-Encoding: 8bit\r\n";
  text += kCRLF;
  return text;
}

bool ExceedsCanSpamScore(double score) {
  // The whole-number reading works as an on/off switch. With "0.5" it is 0 and no score ever
  // exceeds. With "15" a score of exactly 15.0 does exceed.
  return Vars::Prefs().GetInt(Pref::Can_Spam_Score) > 0 && score >= Vars::Prefs().GetNumber(Pref::Can_Spam_Score);
}

std::string RulesText(const Message& message) {
  if (platform::EqualsIgnoreCase(Vars::Prefs().GetText(Pref::Spam_Action), "Attach")) {
    RequireRegularMessageFile(message.MessageTempFile);
    // Line ends are made CR LF first, so the searches for the dashes line plus CR LF and for
    // "\r\n\r\n" match whatever line ends the scanner wrote.
    const std::string source = platform::NormalizeLineEndings(MessageModule::GetNewSource(message), kCRLF);
    const std::string table = FieldAfter(source, std::string(kRuleTableLine) + kCRLF);
    // When the table has no empty line, find gives npos and the whole table is kept.
    return table.substr(0, table.find("\r\n\r\n"));
  }
  std::string_view headers = message.SpamHeaders;
  // Only the text before the first "Received: from " is searched. When it is missing, npos keeps
  // the whole block.
  headers = headers.substr(0, platform::FindIgnoreCase(headers, "Received: from "));
  // The report is the X-Spam-Report field alone, folded lines and all: it
  // ends where the field ends, never running on into the headers after it.
  constexpr std::string_view kReportField = "X-Spam-Report: ";
  const size_t field = platform::FindIgnoreCase(headers, kReportField);
  // A lone TAB keeps the "Spam Report Details" line well formed when there is no report.
  if (field == std::string_view::npos) return "\t";
  const std::string_view value = FieldValue(headers, field + kReportField.size());
  // The value is also cut at a second "X-Spam-Report: " inside it. The leading TAB indents the
  // first line like the folded ones.
  return "\t" + platform::Trim(value.substr(0, platform::FindIgnoreCase(value, kReportField)));
}

void CreateSpamReportEmail(const Message& message) {
  const std::string admin = AdminAddress();
  const std::string boundary = NewBoundary();
  const std::string score = FormatPlain(message.SpamScore);
  const std::string threshold = FormatPlain(message.SpamThreshold);
  // Computed before any text, so a failed read throws before anything is written.
  const std::string rules = RulesText(message);

  std::string text;
  text += "From: " + admin + kCRLF;
  text += "To: " + admin + kCRLF;
  text += "Subject: [Quorvane] SPAM REPORT\r\n";
  // The header uses the plain form and the body the one-decimal form: a score of 5.0 shows as "5"
  // here and as "5.0" below.
  text += "X-Spam-Status: Yes, Score=" + score + " Required=" + threshold + kCRLF;
  text += MimeOpening(boundary);
  text += std::string("Quorvane ") + kVersion + " running SpamAssassin " + Vars::SpamAssassinVersion.Get() +
          " has identified this message as Spam.\r\n";
  text += kCRLF;
  text += "        Score: " + FormatOneDecimal(message.SpamScore) + kCRLF;
  text += "    Threshold: " + FormatOneDecimal(message.SpamThreshold) + kCRLF;
  text += "      Subject: " + platform::StripControls(message.Subject) + kCRLF;
  text += "       Sender: " + platform::StripControls(message.Sender) + kCRLF;
  text += "    Recipient: " + platform::StripControls(message.FirstRecipient()) + kCRLF;
  text += "Received From: " + platform::StripControls(message.SenderIP) + kCRLF;
  text += kCRLF;
  // Uses the same rule as the spam handling, so the sentence matches what happened to the message.
  text += ExceedsCanSpamScore(message.SpamScore)
              ? "*** This message exceeded the 'Can Spam' score and was not delivered. ***\r\n"
              : "*** This message was delivered to the recipient. ***\r\n";
  text += kCRLF;
  text += "Spam Report Details:\r\n";
  text += "--------------------\r\n";
  text += rules + kCRLF;
  text += "\r\n\r\n";
  // Reads the received file, which must still exist when this runs.
  text += AttachmentClosing(message, boundary);

  // Delivery comes last, so a throw from any builder step above leaves no file behind.
  DeliverReportMail(text, message, "Report", admin, admin);
}

void CreateSpamTrapReportEmail(const Message& message) {
  const std::string admin = AdminAddress();
  const std::string boundary = NewBoundary();

  std::string text;
  text += "From: " + admin + kCRLF;
  text += "To: " + admin + kCRLF;
  text += "Subject: [Quorvane] SPAM TRAP TRIGGERED\r\n";
  text += "X-Spam-Status: Yes\r\n";
  text += MimeOpening(boundary);
  text += std::string("Quorvane ") + kVersion + " has received this message at a Spam Trap address.\r\n";
  text += kCRLF;
  text += MessageFacts(message);
  text += kCRLF;
  // The sentence depends only on the preference as read now.
  text += Vars::Prefs().GetBool(Pref::Spamtraps_ReportToDBs)
              ? "*** This message was reported to spam databases. ***\r\n"
              : "*** This message was not reported to spam databases. ***\r\n";
  text += "\r\n\r\n\r\n\r\n";
  text += AttachmentClosing(message, boundary);

  DeliverReportMail(text, message, "SpamTrap", admin, admin);
}

void DeliverReportMail(std::string_view text, const Message& message, std::string_view suffix,
                       std::string_view sender, std::string_view recipient) {
  const std::optional<std::string> senderData = platform::EncodePString(platform::StripControls(sender));
  const std::optional<std::string> recipientData = platform::EncodeStringList({platform::StripControls(recipient)});
  if (!senderData || !recipientData) {
    // The sender is tested first. When both addresses fail, the sender's length is the one
    // reported.
    const size_t length = senderData ? recipient.size() : sender.size();
    throw std::runtime_error("the envelope address of " + std::to_string(length) +
                             " bytes is longer than 255 bytes");
  }

  // The name repeats for the same received file and suffix, so a new attempt lands on an earlier
  // one's file.
  const fs::path file =
      Folders::WorkingFolder() / platform::DerivedName(message.MessageFile.filename().string(), "_" + std::string(suffix));
  // A fork left from an earlier attempt under the same name is not reused.
  platform::DeleteFileAndFork(file);
  std::error_code ec;
  // Line ends are made CR LF again here, so text from any caller arrives in the form the mail
  // server reads.
  if (!platform::WriteFileAtomic(file, platform::NormalizeLineEndings(text, kCRLF), 0644, &ec)) {
    throw std::runtime_error("cannot write " + file.string() + ": " + ec.message());
  }

  // The three resources share kEnvelopeId: the sender, a recipient list of one, and the body kind.
  platform::ResourceFile fork;
  fork.Add({std::string(platform::kSenderType), platform::kEnvelopeId, "", 0, *senderData});
  fork.Add({std::string(platform::kRecipientsType), platform::kEnvelopeId, "", 0, *recipientData});
  fork.Add({std::string(platform::kBodyType), platform::kEnvelopeId, "", 0, std::string(platform::kBodyKind822)});
  if (!platform::WriteResourceFork(file, fork, "TEXT", "????", &ec)) {
    // The data file is removed too, so no message without an envelope is left for the server.
    platform::DeleteFileAndFork(file);
    throw std::runtime_error("cannot write the envelope of " + file.string() + ": " + ec.message());
  }

  // On failure the finished file stays in the working folder. The next attempt under the same name
  // deletes it before writing.
  if (!MessageModule::MoveFile(file, Folders::IncomingMailFolder())) {
    throw std::runtime_error("cannot move " + file.filename().string() + " into " +
                             Folders::IncomingMailFolder().string() + "; it stays in " +
                             Folders::WorkingFolder().string());
  }
}

}  // namespace Reports
