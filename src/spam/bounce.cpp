// bounce.cpp - the canned bounce to the sender of spam, from the template
// "spam_bounce.txt".
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "intake/message.h"
#include "intake/message_module.h"
#include "platform/files.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "spam/reports.h"

namespace fs = std::filesystem;

namespace Reports {
namespace {

constexpr const char* kCRLF = "\r\n";

// One placeholder and the text that takes its place.
struct Placeholder {
  std::string_view name;
  std::string value;
};

// Every placeholder (case ignored) replaced by its value in one pass from left
// to right: text that a value brings in is never searched again, so a subject
// that holds a placeholder stays as the sender wrote it.
std::string ExpandPlaceholders(std::string_view text, const std::vector<Placeholder>& placeholders) {
  std::string result;
  size_t copied = 0;
  for (size_t at = text.find("[!"); at != std::string_view::npos; at = text.find("[!", at)) {
    const Placeholder* found = nullptr;
    for (const Placeholder& placeholder : placeholders) {
      if (platform::EqualsIgnoreCase(text.substr(at, placeholder.name.size()), placeholder.name)) {
        found = &placeholder;
        break;
      }
    }
    if (found == nullptr) {
      at += 2;
      continue;
    }
    result.append(text.substr(copied, at - copied));
    result.append(found->value);
    at += found->name.size();
    copied = at;
  }
  result.append(text.substr(copied));
  return result;
}

// Whether a header block holds an Auto-Submitted field whose value is not
// "no" (RFC 3834: such mail is never answered automatically).
bool MarkedAutoSubmitted(std::string_view headers) {
  static const std::optional<platform::Regex> field = platform::Regex::Compile("(?m)^Auto-Submitted:[ \\t]*(.*)$");
  const std::optional<platform::RegexMatch> match = field ? field->Search(headers) : std::nullopt;
  if (!match) return false;
  std::string value = match->Group(1);
  value = value.substr(0, value.find_first_of(" \t;("));
  return !platform::EqualsIgnoreCase(value, "no");
}

// The template split into its subject and its body (the body begins with the
// empty line that ends the header block).
struct TemplateParts {
  std::string subject;
  std::string body;
};

TemplateParts SplitTemplate(const std::string& text) {
  const size_t blank = text.find("\r\n\r\n");
  const std::string headerBlock = text.substr(0, blank);
  std::string body = blank == std::string::npos ? std::string() : text.substr(headerBlock.size());
  // The body ends where the header block's text comes again (never for an
  // empty header block, whose whole rest is the body).
  if (!headerBlock.empty()) body = body.substr(0, body.find(headerBlock));
  std::string subject;
  const size_t start = platform::FindIgnoreCase(headerBlock, "Subject: ");
  if (start != std::string::npos) {
    const size_t from = start + 9;
    const size_t end = platform::FindIgnoreCase(headerBlock, "Subject: ", from);
    subject = headerBlock.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  return {subject, body};
}

}  // namespace

std::string BounceRefusal(const Message& message) {
  const std::string sender = platform::Trim(message.Sender);
  if (sender.empty() || sender == "<>") return "the envelope sender is empty";
  if (platform::HasControls(message.Sender)) return "the envelope sender holds control characters";
  if (MarkedAutoSubmitted(message.Headers) || MarkedAutoSubmitted(message.SpamHeaders)) {
    return "the message is marked Auto-Submitted";
  }
  return {};
}

void CreateSpamBounceEmail(const Message& message) {
  if (const std::string refusal = BounceRefusal(message); !refusal.empty()) {
    LogModule::WriteLog(3, "No spam bounce for message " + message.MessageFile.filename().string() + ": " + refusal);
    return;
  }
  const std::string admin = Vars::Prefs().GetText(Pref::admin_email);
  const std::string boundary = NewBoundary();
  const std::string rules = RulesText(message);

  // The message's texts are outside input: no control character of theirs
  // reaches the mail, and in the template's header block (before its first
  // empty line) the rules become one unfolded line, so every value there stays
  // within its header line.
  std::vector<Placeholder> body = {
      {"[!QV_score!]", FormatOneDecimal(message.SpamScore)},
      {"[!QV_threshold!]", FormatOneDecimal(message.SpamThreshold)},
      {"[!QV_subject!]", platform::StripControls(message.Subject)},
      {"[!QV_sender!]", platform::StripControls(message.Sender)},
      {"[!QV_recipient!]", platform::StripControls(message.FirstRecipient())},
      {"[!QV_sender_IP!]", platform::StripControls(message.SenderIP)},
      {"[!QV_triggered_rules!]", rules},
  };
  std::vector<Placeholder> header = body;
  header.back().value = platform::UnfoldHeader(rules);
  const std::string templateText = GetTemplateContents(BounceTemplateFile(), spam_bounce_template());
  const size_t headerEnd = std::min(templateText.find("\r\n\r\n"), templateText.size());
  const std::string text = ExpandPlaceholders(std::string_view(templateText).substr(0, headerEnd), header) +
                           ExpandPlaceholders(std::string_view(templateText).substr(headerEnd), body);
  const TemplateParts parts = SplitTemplate(text);

  RequireRegularMessageFile(message.MessageFile);
  const std::string source = MessageModule::GetSource(message);

  std::string mail;
  mail += "From: " + admin + kCRLF;
  mail += "To: " + message.Sender + kCRLF;
  mail += "Subject: " + parts.subject + kCRLF;
  mail += std::string("X-Spam-Rejector: Quorvane ") + kVersion + kCRLF;
  mail += MimeOpening(boundary);
  mail += parts.body + "\r\n\r\n";
  mail += "--" + boundary + kCRLF;
  mail += "Content-Type: text/plain; x-spam-type=original; name=" +
          platform::StripControls(message.MessageFile.filename().string()) + ".txt\r\n";
  mail += "Content-Description: Original message before filtering\r\n";
  mail += "Content-Disposition: attachment\r\n";
  mail += "Content-Transfer-Encoding: 8bit\r\n";
  mail += kCRLF;
  mail += source + "\r\n\r\n";
  mail += "--" + boundary + "--" + kCRLF;
  mail += "\r\n\r\n";

  DeliverReportMail(mail, message, "Bounce", admin, message.Sender);
}

std::string GetTemplateContents(const fs::path& file, std::string_view defaultText) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<std::string> text = platform::ReadWholeFile(file)) {
      return platform::NormalizeLineEndings(*text, kCRLF);
    }
    std::error_code ec;
    if (fs::exists(file, ec)) break;
    if (platform::WriteNewFile(file, defaultText, 0644, &ec)) return platform::NormalizeLineEndings(defaultText, kCRLF);
    // Another scanner may have written it meanwhile: read that one.
    if (ec != std::errc::file_exists) {
      throw std::runtime_error("cannot create the template " + file.string() + ": " + ec.message());
    }
  }
  throw std::runtime_error("cannot read the template " + file.string());
}

const std::string& spam_bounce_template() {
  static const std::string text =
      "Subject: Your message \"[!QV_subject!]\" was not delivered\n"
      "\n"
      "Your message to [!QV_recipient!] was identified as spam and was not accepted.\n"
      "\n"
      "     Subject: [!QV_subject!]\n"
      "      Sender: [!QV_sender!]\n"
      "   Sent from: [!QV_sender_IP!]\n"
      "       Score: [!QV_score!] (spam is [!QV_threshold!] or more)\n"
      "\n"
      "The tests that matched:\n"
      "[!QV_triggered_rules!]\n"
      "\n"
      "If your message was not spam, please reach the recipient another way and\n"
      "ask the mail administrator to let your mail through.\n";
  return text;
}

fs::path BounceTemplateFile() { return Folders::TemplatesFolder() / kBounceTemplateName; }

void SeedBounceTemplate() {
  try {
    GetTemplateContents(BounceTemplateFile(), spam_bounce_template());
  } catch (const std::exception& error) {
    LogModule::WriteLog(1, std::string("ERROR: The spam bounce template was not written: ") + error.what());
  }
}

}  // namespace Reports
