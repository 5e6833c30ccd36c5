// reports.h - the mails about one spam message: the spam report and the
// spam-trap report to the administrator, and the canned bounce to the sender.
//
// Each mail is a mail-server message file: the text (CR LF line ends) in the
// data fork and the envelope ('STR ' sender, 'STR#' one recipient, 'BODY'
// "822 ", id 8192) in the fork. It is written into the working folder under
// the received file's name + "_Report", "_SpamTrap" or "_Bounce" (a name too
// long for a fork file is shortened, platform::DerivedName) and moved into
// "Incoming Mail", where the mail server takes it over.
//
// What a sender wrote is outside input: the envelope addresses and every text
// of the message that reaches a mail lose their control characters (CR, LF
// and the like), so no sender adds a header or a MIME part of its own; the
// bounce goes to no sender that held any; template placeholders are expanded
// in one pass; the received file is read only as a regular file, and attached
// to a bound (EmailModule::ReadMessageText). The builders read the
// received file and, for the rules table in "Attach" mode, the scanner's
// output, so they run before either file is moved or deleted.
//
// The bounce's subject and text come from the template "spam_bounce.txt" in
// the templates folder, read afresh for every bounce and written from the
// built-in text when it is missing. No bounce goes to an empty (null) envelope
// sender or answers a message marked Auto-Submitted (other than "no").
//
// Failure policy: a builder that cannot finish (a file that cannot be read or
// written, an envelope address over 255 bytes, a move that fails) throws
// std::runtime_error with the reason and hands nothing over; the spam
// scanner's handling catches it, logs it and carries on with the message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

class Message;

namespace Reports {

/// The program's version as the mails give it.
inline constexpr const char* kVersion = "2.13";
/// Report and bounce boundaries: this prefix and the tick count.
inline constexpr const char* kBoundaryPrefix = "---quorvane_mime_boundary_";
/// The header line that opens SpamAssassin's rule table in "Attach" mode.
inline constexpr const char* kRuleTableLine =
    "---- ---------------------- --------------------------------------------------";
/// The bounce template's name in the templates folder.
inline constexpr const char* kBounceTemplateName = "spam_bounce.txt";

// ---- Number forms and shared pieces ----------------------------------------

/// The one-decimal form: digits before the point without leading zeros, the
/// point and one decimal, rounded (12.34 gives "12.3", 5 gives "5.0", 0.4
/// gives ".4", -0.4 gives "-.4").
std::string FormatOneDecimal(double value);
/// The plain form: whole numbers without a point (5.0 gives "5", -1.2 gives
/// "-1.2").
std::string FormatPlain(double value);
/// A new boundary: kBoundaryPrefix + the tick count in decimal.
std::string NewBoundary();
/// What follows the first header lines of every report and bounce: the MIME
/// header fields, the empty line, the preamble, the first delimiter and the
/// header of the inline text part, up to its empty line.
std::string MimeOpening(const std::string& boundary);

/// Whether a spam of this score is kept back from delivery: `Can_Spam_Score`
/// converted to a whole number (fraction dropped) is above 0 and the score is
/// at least `Can_Spam_Score` as a number. The spam handling and the report's
/// delivery sentence use this one rule.
bool ExceedsCanSpamScore(double score);

/// Throws, naming the file, unless it is a regular file that can be read (a
/// link is never followed, a FIFO never waited on).
void RequireRegularMessageFile(const std::filesystem::path& file);

/// The SpamAssassin rules that fired, as the report and bounce show them.
/// `Spam_Action` "Attach" (any case): the rows of the rule table in the
/// scanner's output (read from MessageTempFile, line ends made CR LF) up to the
/// first empty line, without a line end after the last row; "" when there is
/// no table. Otherwise: a TAB and the trimmed value of the first
/// "X-Spam-Report: " field of SpamHeaders before the first "Received: from ",
/// its folded lines included, ending where the field ends; a lone TAB when
/// there is none. Throws when the output is needed and cannot be read.
std::string RulesText(const Message& message);

// ---- Report mails ----------------------------------------------------------

/// Builds the spam report ("[Quorvane] SPAM REPORT", the received file
/// attached as AppleDouble) and hands it to the mail server from and to
/// `admin_email`.
void CreateSpamReportEmail(const Message& message);
/// Builds the spam-trap report ("[Quorvane] SPAM TRAP TRIGGERED") and hands
/// it to the mail server from and to `admin_email`.
void CreateSpamTrapReportEmail(const Message& message);
/// Writes `text` (every line end made CR LF) as the working folder's file
/// <received file's name>_<suffix>, gives it the envelope sender -> recipient,
/// and moves it into "Incoming Mail". Throws, handing nothing over, when an
/// address is over 255 bytes or a step fails (a written file is removed).
void DeliverReportMail(std::string_view text, const Message& message, std::string_view suffix,
                       std::string_view sender, std::string_view recipient);

// ---- Bounce ----------------------------------------------------------------

/// Builds the canned bounce from the template and hands it to the mail server
/// from `admin_email` to the envelope sender. Does nothing (logged at level 3)
/// when BounceRefusal() names a reason.
void CreateSpamBounceEmail(const Message& message);
/// Why no bounce may answer this message: "the envelope sender is empty" for
/// a null sender ("" or "<>"), "the envelope sender holds control characters"
/// (a CR LF would add headers of the sender's choosing), "the message is
/// marked Auto-Submitted" when its
/// header block (Headers or SpamHeaders) holds an Auto-Submitted field whose
/// value is not "no"; "" when a bounce may go.
std::string BounceRefusal(const Message& message);
/// The template's text with every line end made CR LF. A missing file is
/// first created with `defaultText` unchanged (and that text taken); an
/// existing one is used as it is, even when empty. Throws when the file can be
/// neither read nor created.
std::string GetTemplateContents(const std::filesystem::path& file, std::string_view defaultText);
/// The built-in bounce template (a header block with a "Subject: " line, an
/// empty line, the body), used only to create a missing template file.
const std::string& spam_bounce_template();
/// The template file: Folders::TemplatesFolder() / kBounceTemplateName.
std::filesystem::path BounceTemplateFile();
/// Writes the template file from the built-in text when it is missing; a
/// failure is logged at level 1. Run once at start-up.
void SeedBounceTemplate();

}  // namespace Reports
