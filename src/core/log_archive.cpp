// log_archive.cpp - nightly rotation, the archive's gzip and the log mail.
#include "core/log_archive.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/email.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/gzip.h"
#include "platform/text.h"

namespace LogModule {

namespace {

namespace fs = std::filesystem;

using platform::Exists;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

size_t CountIgnoringCase(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = platform::FindIgnoreCase(text, needle); at != std::string_view::npos;
       at = platform::FindIgnoreCase(text, needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string LogSummary(std::string_view logText) {
  const auto count = [logText](std::string_view needle) { return std::to_string(CountIgnoringCase(logText, needle)); };
  std::string body = "Quorvane Log Summary:\r\n";
  body += "     Viruses Found: " + count("INFECTED:") + "\r\n";
  body += "     Suspicious Emails: " + count("SUSPICIOUS:") + "\r\n";
  body += "     Database Updates: " + count("New ClamAV database installed") + "\r\n";
  body += "\r\n";
  body += "     Spam Emails: " + count("SPAM(") + "\r\n";
  body += "     Spamtraps Triggered: " + count("SPAMTRAP:") + "\r\n";
  return body;
}

std::optional<fs::path> CompressLog(const fs::path& file, bool deleteFile) {
  const fs::path compressed = file.parent_path() / (file.filename().string() + ".gz");
  // A daemon's log lies in a folder its user may change: only a regular file
  // is read, never through a link, and only up to a bound.
  const platform::GzipOutcome outcome = platform::GzipFile(file, compressed, kMaxCompressedLogBytes);
  if (!outcome.ok && outcome.unreadable) {
    WriteLog(1, "ERROR: Cannot read " + file.string() + " to compress it: it " + outcome.reason);
    return std::nullopt;
  }
  if (!outcome.ok) {
    WriteLog(1, "ERROR: Cannot write " + compressed.string() + ": " + outcome.reason + "; " +
                    file.filename().string() + " is kept.");
    return std::nullopt;
  }
  if (deleteFile && !platform::RemoveFile(file)) {
    WriteLog(1, "ERROR: Cannot delete " + file.string() + ": " + ErrnoText(errno));
  }
  return compressed;
}

void emailLog(std::string_view name, bool compress) {
  const fs::path source = Folders::LogsFolder() / name;
  if (!Exists(source)) return;
  std::optional<std::string> text;
  {
    // The writer appends whole batches under this lock: the copy never ends
    // in the middle of one.
    std::lock_guard fileLock(LogFileLock());
    text = platform::ReadWholeFile(source);
  }
  if (!text) {
    WriteLog(1, "ERROR: Cannot read " + source.string() + " to mail it: " + ErrnoText(errno));
    return;
  }
  // The copy carries the log's name into the mail. One left by a run that
  // ended in the middle of a mail is ours and goes first.
  const fs::path copy = Folders::ApplicationDocsFolder() / name;
  platform::RemoveFile(copy);
  platform::RemoveFile(copy.string() + ".gz");
  std::error_code ec;
  if (!platform::WriteNewFile(copy, *text, 0600, &ec)) {
    WriteLog(1, "ERROR: Cannot copy " + source.string() + " to " + copy.string() + " to mail it: " + ec.message());
    return;
  }
  fs::path attachment = copy;
  if (compress) {
    const std::optional<fs::path> compressed = CompressLog(copy, true);
    if (!compressed) {
      platform::RemoveFile(copy);
      return;
    }
    attachment = *compressed;
  }
  const std::string admin = Vars::Prefs().GetText(Pref::admin_email);
  EmailModule::CreateEmail(LogSummary(*text), admin, admin, kLogMailSubject, attachment, "base64");
  platform::RemoveFile(attachment);
}

void archiveLog() {
  const platform::LocalDateTime today = platform::GetClock().Now();
  const std::string archiveName = today.SQLDate() + ".log";
  const fs::path archive = Folders::LogsFolder() / archiveName;
  const fs::path compressed = Folders::LogsFolder() / (archiveName + ".gz");

  // Lines logged before the rotation belong to the day that ends.
  Flush();
  bool rotated = false;
  std::string failure;
  {
    // While the lock is held the writer appends nothing: lines logged
    // meanwhile wait in the queue and start the next log.
    std::lock_guard fileLock(LogFileLock());
    if (Exists(LogFilePath())) {
      if (Exists(archive) || Exists(compressed)) {
        failure = "ERROR: The log archive " + archiveName + " already exists; the log is kept until the next rotation.";
      } else {
        WriteLogNow(1, kEndOfLog);
        rotated = platform::RenameNoReplace(LogFilePath(), archive);
        if (!rotated) failure = "ERROR: Cannot rename the log to " + archiveName + ": " + ErrnoText(errno);
      }
    }
  }
  if (!failure.empty()) WriteLog(1, failure);

  if (rotated) {
    if (Vars::Prefs().GetBool(Pref::email_logs)) emailLog(archiveName, true);
    CompressLog(archive, true);
  }
  Services::RotateDaemonLogs(today.SQLDate());
  Vars::Prefs().Set(Pref::last_archive, int32_t{today.dayOfYear});
}

}  // namespace LogModule
