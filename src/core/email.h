// email.h - generated mail for the mail server, and the hex forms of bytes.
//
// CreateEmail writes one mail-server message file: the RFC 822 text (CR LF
// line ends, MIME multipart/mixed when a file is attached) in the data fork and
// the envelope in the resource fork ('STR ' sender, 'STR#' one recipient,
// 'BODY' "822 ", each of id 8192). The file is made as a new file named
// "mail_<ticks><1000..9999>" in the folder that holds the data tree, never
// replacing another, and then moved into the mail server's "Incoming Mail".
//
// Failure policy: callers are told nothing and never retry. A mail that cannot
// be made (an envelope address over 255 bytes, a file or fork that cannot be
// written) is logged at level 1 and dropped; a mail that cannot be handed over
// is logged at level 1 and stays where it was written.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/preferences.h"

namespace StringUtils {

/// Every byte as two upper-case hex digits, pairs separated by one blank
/// ("abc" gives "61 62 63"); "" for "".
std::string HexB(std::string_view text);

}  // namespace StringUtils

namespace EmailModule {

/// The version the X-Mailer header and the alerts carry.
inline constexpr const char* kVersion = "2.13";
/// The User-Agent of every HTTP request the program makes.
inline const std::string kUserAgent = std::string("Quorvane ") + kVersion;
/// Boundary prefixes; the tick count follows in decimal.
inline constexpr const char* kMailBoundaryPrefix = "quorvane_mime_boundary_";
inline constexpr const char* kAppleDoubleBoundaryPrefix = "qv_attachment_boundary_";
/// The setting that names where crash and exception alerts go; when it is
/// empty or missing they go to `admin_email`.
inline constexpr Pref kCrashReportKey = Pref::crash_report_email;

/// The most of a message file that a generated mail carries (attached or
/// quoted); a longer message is cut there.
inline constexpr size_t kMaxAttachedBytes = 8 * 1024 * 1024;

/// A message file's text for a generated mail: the data of a regular file
/// (a link is never followed, a FIFO never waited on), at most
/// kMaxAttachedBytes of it; a longer file is cut there and a line saying so
/// follows. "" when it is not a regular file or cannot be read.
std::string ReadMessageText(const std::filesystem::path& file);

/// Writes a generated mail and hands it to the mail server. The envelope
/// sender and recipient are stored untrimmed but without control characters
/// (CR, LF and the like); the From header is always the administrator
/// address, the To and Subject headers are trimmed and carry no control
/// characters either. With an
/// attachment the mail is multipart/mixed and the file goes in as
/// EncodeAttachment(attachment, encoding). Returns the mail's path in
/// "Incoming Mail", or nullopt when it was not handed over (logged).
std::optional<std::filesystem::path> CreateEmail(std::string_view body, std::string_view envelopeSender,
                                                 std::string_view recipient, std::string_view subject,
                                                 const std::optional<std::filesystem::path>& attachment = std::nullopt,
                                                 std::string_view encoding = "");

/// CreateEmail from and to the administrator address, without attachment.
std::optional<std::filesystem::path> SendToAdmin(std::string_view body, std::string_view subject);

/// The file's data fork; with the encoding "base64" (any case) as base64 in
/// lines of 76 characters joined by CR LF, without a line end after the last.
std::string EncodeAttachment(const std::filesystem::path& file, std::string_view encoding);

/// The message file as a multipart/appledouble MIME entity (header fields,
/// the application/applefile part with the AppleDouble header of the file's
/// fork and Finder info, the text part with the data fork byte for byte, as
/// ReadMessageText gives it), to be placed as one body part of a report mail.
/// The file's name goes into the part headers without control characters.
std::string CreateAppleDoubleAttachment(const std::filesystem::path& messageFile);

/// HexB without the blanks ("TEXT" gives "54455854").
std::string ConvertToHex(std::string_view text);

/// Where crash and exception alerts go: the `crash_report_email` setting,
/// trimmed, when it is not empty, else `admin_email`.
std::string CrashReportAddress();

/// The calling thread's call stack, one frame a line.
std::vector<std::string> CallStack();

/// Mails an exception alert (the message and the call stack) to
/// CrashReportAddress() and logs "Quorvane Exception: " + the message at
/// level 1.
void ReportException(const std::exception& error, const std::vector<std::string>& callStack);
/// The same with the caller's own call stack.
void ReportException(const std::exception& error);

/// The crash alert for an error that nothing caught: mails "Quorvane 2.13
/// Crash Alert:", the message and the call stack, subject "[Quorvane} Crash
/// Alert", to CrashReportAddress(), and logs "Quorvane Crashed: " + the
/// message at level 1.
void ReportCrash(std::string_view message, const std::vector<std::string>& callStack);

}  // namespace EmailModule
