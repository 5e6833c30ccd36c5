// email.cpp - generated mail files, the AppleDouble entity and hex forms.
#include "core/email.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "platform/apple_double.h"
#include "platform/clock.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/text.h"

namespace StringUtils {

// Each byte becomes two uppercase hex digits, and a space separates the pairs: the bytes 0x0A and
// 0xFF give "0A FF", five characters. The empty check comes first because 3 * 0 - 1 would wrap
// around in size_t.
std::string HexB(std::string_view text) {
  if (text.empty()) return {};
  // Built once, on the first call: entry b holds the digit of its high nibble (b >> 4) and then
  // the digit of its low nibble (b & 0xF).
  static const std::array<std::array<char, 2>, 256> table = [] {
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> pairs{};
    for (size_t byte = 0; byte < pairs.size(); ++byte) pairs[byte] = {digits[byte >> 4], digits[byte & 0xF]};
    return pairs;
  }();
  // For n bytes this holds n digit pairs and n - 1 separators, which are filled with spaces in
  // advance so that the loop only writes the digits.
  std::string hex(3 * text.size() - 1, ' ');
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes above 0x7F at indexes 128 to 255 instead of negative ones.
    const auto& pair = table[static_cast<unsigned char>(text[i])];
    hex[3 * i] = pair[0];
    hex[3 * i + 1] = pair[1];
  }
  return hex;
}

}  // namespace StringUtils

namespace EmailModule {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCRLF = "\r\n";
constexpr int16_t kEnvelopeId = platform::kEnvelopeId;
// A new name is tried when a file of the drawn name already exists.
constexpr int kNameAttempts = 20;

// The clock's tick count as text, used in mail file names and in MIME boundaries.
std::string TickText() { return platform::Str(platform::GetClock().Ticks()); }

std::string AdminAddress() { return Vars::Prefs().GetText(Pref::admin_email); }

// A whole number from 1000 to 9999 from a generator seeded anew for each draw.
int RandomSuffix() {
  // A new random_device seeds a new generator on each call, so draws do not share any state.
  std::random_device seed;
  std::mt19937 generator(seed());
  return std::uniform_int_distribution<int>(1000, 9999)(generator);
}

// The mail text as it goes into the data fork.
std::string BuildMailText(std::string_view body, std::string_view recipient, std::string_view subject,
                          const std::optional<fs::path>& attachment, std::string_view encoding) {
  // The header values are trimmed and their control characters removed, so a CR or LF in an
  // address or subject cannot start another header line.
  std::string text;
  text += "From: " + platform::StripControls(platform::Trim(AdminAddress())) + kCRLF;
  text += "To: " + platform::StripControls(platform::Trim(recipient)) + kCRLF;
  text += "Subject: " + platform::StripControls(platform::Trim(subject)) + kCRLF;
  text += std::string("X-Mailer: Quorvane ") + kVersion + kCRLF;
  // Without an attachment the mail is the headers, a blank line, the body and two CRLFs; with one
  // it is a multipart/mixed mail.
  if (!attachment) {
    text += kCRLF;
    text += body;
    text += "\r\n\r\n";
    return text;
  }
  // The boundary is the fixed prefix plus the current tick count.
  const std::string boundary = kMailBoundaryPrefix + TickText();
  text += std::string("Mime-version: 1.0") + kCRLF;
  text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + kCRLF;
  text += kCRLF;
  text += "--" + boundary + kCRLF;
  text += std::string("Content-Type: text/plain; charset=US-ASCII") + kCRLF;
  text += std::string("Content-Transfer-Encoding: 8bit") + kCRLF;
  text += kCRLF;
  text += body;
  text += "\r\n\r\n";
  text += "--" + boundary + kCRLF;
  text += "Content-Type: text/plain; name=\"" + platform::StripControls(attachment->filename().string()) + "\";" +
          kCRLF;
  text += std::string("Content-Disposition: attachment") + kCRLF;
  text += "Content-Transfer-Encoding: " + std::string(encoding) + kCRLF;
  text += kCRLF;
  // The attachment part uses the caller's encoding both in its header and in its content.
  text += EncodeAttachment(*attachment, encoding);
  text += "\r\n\r\n";
  // The boundary followed by "--" closes the multipart body.
  text += "--" + boundary + "--" + kCRLF;
  text += "\r\n\r\n";
  return text;
}

// Creates the mail file beside the data tree under a fresh name; nullopt
// (logged) when no file could be made.
std::optional<fs::path> WriteMailFile(const std::string& text, std::string_view subject) {
  // A name is "mail_" + ticks + a four-digit suffix, for example ticks 123456 and suffix 4821 give
  // "mail_1234564821".
  const fs::path folder = Folders::HomeFolder();
  std::error_code ec;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const fs::path file = folder / ("mail_" + TickText() + std::to_string(RandomSuffix()));
    if (platform::WriteNewFile(file, text, 0644, &ec)) return file;
    // Only a name that already exists leads to another draw; any other error ends the attempts at
    // once. After 20 name clashes the log shows the file_exists error.
    if (ec != std::errc::file_exists) break;
  }
  LogModule::WriteLog(1, "ERROR: Cannot write the mail \"" + platform::Trim(subject) + "\" into " + folder.string() +
                             ": " + ec.message());
  return std::nullopt;
}

}  // namespace

// The envelope addresses are encoded before any file is written, so an address that is too long
// leaves nothing behind. The file is made in the home folder and gets its resource fork there. It
// moves into the incoming folder only after that, so it never appears there without its envelope.
std::optional<fs::path> CreateEmail(std::string_view body, std::string_view envelopeSender, std::string_view recipient,
                                    std::string_view subject, const std::optional<fs::path>& attachment,
                                    std::string_view encoding) {
  try {
    const std::optional<std::string> sender = platform::EncodePString(platform::StripControls(envelopeSender));
    const std::optional<std::string> recipients =
        platform::EncodeStringList({platform::StripControls(recipient)});
    if (!sender || !recipients) {
      LogModule::WriteLog(1, "ERROR: The mail \"" + platform::Trim(subject) +
                                 "\" was not sent: an envelope address is longer than 255 bytes.");
      return std::nullopt;
    }

    const std::optional<fs::path> file = WriteMailFile(BuildMailText(body, recipient, subject, attachment, encoding),
                                                       subject);
    if (!file) return std::nullopt;

    platform::ResourceFile fork;
    // The fork holds the recipients, the sender and the body kind, all under the same envelope id.
    fork.Add({std::string(platform::kRecipientsType), kEnvelopeId, "", 0, *recipients});
    fork.Add({std::string(platform::kSenderType), kEnvelopeId, "", 0, *sender});
    fork.Add({std::string(platform::kBodyType), kEnvelopeId, "", 0, std::string(platform::kBodyKind822)});
    std::error_code ec;
    if (!platform::WriteResourceFork(*file, fork, "TEXT", "????", &ec)) {
      // A file whose envelope could not be written is deleted with its fork, so it cannot be sent
      // later without an envelope.
      platform::DeleteFileAndFork(*file);
      LogModule::WriteLog(1, "ERROR: Cannot write the envelope of the mail " + file->filename().string() + ": " +
                                 ec.message());
      return std::nullopt;
    }

    const fs::path incoming = Folders::IncomingMailFolder();
    // If the move fails, the finished file stays in the home folder, as the log line says.
    if (!MessageModule::MoveFile(*file, incoming)) {
      LogModule::WriteLog(1, "ERROR: Cannot move the mail " + file->filename().string() + " into " +
                                 incoming.string() + "; it stays in " + file->parent_path().string() + ".");
      return std::nullopt;
    }
    return incoming / file->filename();
  } catch (const std::exception& error) {
    LogModule::WriteLog(1, std::string("ERROR: Cannot make a mail: ") + error.what());
    return std::nullopt;
  }
}

std::optional<fs::path> SendToAdmin(std::string_view body, std::string_view subject) {
  // The administrator's address is both the envelope sender and the recipient; there is no
  // attachment.
  const std::string admin = Vars::Prefs().GetText(Pref::admin_email);
  return CreateEmail(body, admin, admin, subject, std::nullopt, "");
}

std::string EncodeAttachment(const fs::path& file, std::string_view encoding) {
  // A file that cannot be read gives an empty attachment.
  std::string bytes = platform::ReadWholeFile(file).value_or(std::string());
  // The comparison ignores case; any encoding other than base64 returns the raw bytes.
  if (!platform::EqualsIgnoreCase(encoding, "base64")) return bytes;
  std::string encoded = platform::Base64Encode(bytes, kCRLF);
  // The last base64 line's CRLF is dropped because BuildMailText adds its own CRLFs after the
  // attachment.
  if (encoded.ends_with(kCRLF)) encoded.resize(encoded.size() - 2);
  return encoded;
}

std::string ReadMessageText(const fs::path& file) {
  platform::RegularRead read = platform::ReadRegularFile(file, kMaxAttachedBytes, true);
  if (!read.bytes) return {};
  // When the file is larger than kMaxAttachedBytes, only the bytes that were read are kept, and a
  // note with the file's full size is appended.
  if (read.failure == platform::ReadFailure::TooLarge) {
    const platform::ItemInfo item = platform::InspectItem(file);
    *read.bytes += std::string(kCRLF) + "[Quorvane: the message is cut here; it holds " +
                   platform::Str(static_cast<int64_t>(item.size)) + " bytes in all.]" + kCRLF;
  }
  return std::move(*read.bytes);
}

// The result is a multipart/appledouble entity: a base64 application/applefile part made from the
// file's AppleDouble header, then the message text as an 8bit part.
std::string CreateAppleDoubleAttachment(const fs::path& messageFile) {
  const std::string name = platform::StripControls(messageFile.filename().string());
  const std::string boundary = kAppleDoubleBoundaryPrefix + TickText();
  const std::string header = platform::AppleDouble::EncodeHeaderOf(messageFile);

  std::string fileType = "TEXT";
  std::string creator = "????";
  if (const auto parsed = platform::AppleDouble::Parse(header); parsed && parsed->finderInfo &&
                                                                 parsed->finderInfo->size() >= 8) {
    fileType = parsed->finderInfo->substr(0, 4);
    creator = parsed->finderInfo->substr(4, 4);
  }

  std::string entity;
  const auto line = [&entity](std::string_view text) {
    entity += text;
    entity += kCRLF;
  };
  line("Content-Type: multipart/appledouble;");
  line("\tboundary=" + boundary);
  line("Content-Disposition: attachment");
  line("Content-Description: Original message before filtering");
  line("");
  line("");
  line("--" + boundary);
  line("Content-Transfer-Encoding: base64");
  line("Content-Type: application/applefile;");
  line("\tname=" + name);
  line("Content-Disposition: attachment;");
  line("\tfilename=" + name);
  line("");
  entity += platform::Base64Encode(header, kCRLF);  // every line, the last too, ends in CR LF
  line("");
  line("--" + boundary);
  line("Content-Transfer-Encoding: 8bit");
  line("Content-Id: <52B6C7EE-5238-42A3-8073-2EE405836753@local>");
  line("Content-Type: text/plain;");
  // ConvertToHex turns "TEXT" into "54455854".
  line("\tx-mac-type=" + ConvertToHex(fileType) + ";");
  line("\tx-mac-creator=" + ConvertToHex(creator) + ";");
  line("\tx-unix-mode=0660;");
  line("\tname=" + name);
  line("Content-Disposition: attachment;");
  line("\tfilename=" + name);
  line("");
  line(ReadMessageText(messageFile));
  line("");
  line("--" + boundary + "--");
  return entity;
}

// This is HexB with the separating spaces removed.
std::string ConvertToHex(std::string_view text) { return platform::ReplaceAll(StringUtils::HexB(text), " ", ""); }

std::string CrashReportAddress() {
  const std::string address = platform::Trim(Vars::Prefs().GetText(kCrashReportKey));
  // A blank crash-report preference falls back to the administrator's address.
  return address.empty() ? AdminAddress() : address;
}

// At most 64 frames are captured. backtrace_symbols returns one malloc'd block, which the
// unique_ptr frees; if it returns null, each frame is written as "?".
std::vector<std::string> CallStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::vector<std::string> lines;
  const std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) lines.emplace_back(symbols ? symbols.get()[i] : "?");
  return lines;
}

namespace {

/// Mails an alert of the given kind ("Exception", "Crash") to the crash-report
/// address and logs `logPrefix` + the message at level 1.
void SendAlert(std::string_view kind, std::string_view message, const std::vector<std::string>& callStack,
               std::string_view logPrefix) {
  // The body is the version, the kind and "Alert:", a blank line, the message, then one frame per
  // line.
  std::string body = std::string("Quorvane ") + kVersion + " " + std::string(kind) + " Alert:" + kCRLF + kCRLF;
  body += message;
  body += kCRLF;
  for (const std::string& frame : callStack) body += frame + kCRLF;
  const std::string address = CrashReportAddress();
  CreateEmail(body, address, address, "[Quorvane} " + std::string(kind) + " Alert");
  // The log line is written after the mail has been attempted.
  LogModule::WriteLog(1, std::string(logPrefix) + std::string(message));
}

}  // namespace

void ReportException(const std::exception& error, const std::vector<std::string>& callStack) {
  SendAlert("Exception", error.what(), callStack, "Quorvane Exception: ");
}

void ReportCrash(std::string_view message, const std::vector<std::string>& callStack) {
  SendAlert("Crash", message, callStack, "Quorvane Crashed: ");
}

// The stack is captured here, so it reaches the code that reports the exception.
void ReportException(const std::exception& error) { ReportException(error, CallStack()); }

}  // namespace EmailModule
