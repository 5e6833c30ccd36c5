// log_archive.h - the nightly log rotation and the log mail.
//
// archiveLog closes "Quorvane.log" with "-- END OF LOG --", renames it to
// "YYYY-MM-DD.log" (today's date), mails it when `email_logs` is on, and keeps
// it as "YYYY-MM-DD.log.gz"; the writer's next line starts a new log. The
// rename happens while the log file lock is held, so no batch of lines is
// split between the two files or lost. The daemons' own logs are rotated by
// a job that archiveLog starts (Services::RotateDaemonLogs) and does not wait
// for: that work waits on processes of the daemons' users, and archiveLog runs
// on the intake thread. emailLog mails a copy of a log file, gzipped, with a
// count of the day's notable events.
//
// Failure policy: nothing is reported to callers; every failure is logged at
// level 1. No file is ever replaced: an archive name already taken leaves the
// log in place until the next rotation. A ".gz" stands under its name only
// once it is whole (platform::GzipFile), so one that is there is whole, and a
// plain archive is removed only after that.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace LogModule {

/// The subject of the log mail.
inline constexpr const char* kLogMailSubject = "[Quorvane] Log";
/// The closing line of an archived log.
inline constexpr const char* kEndOfLog = "-- END OF LOG --";

/// Rotates the log (see above) and stores today's day of the year under
/// `last_archive`, also when there was no log to rotate.
void archiveLog();

/// Mails the file of that name in the logs folder to the administrator, gzipped
/// when `compress` is true, with the summary of LogSummary(). Scratch copies
/// are made in the data root and removed afterwards. A missing file mails
/// nothing.
void emailLog(std::string_view name, bool compress);

/// The longest log CompressLog reads.
inline constexpr size_t kMaxCompressedLogBytes = size_t{256} << 20;
/// Writes the gzip (RFC 1952) form of the file beside it as its name + ".gz",
/// never replacing a file, then deletes the file when `deleteFile` is true.
/// Only a regular file of at most kMaxCompressedLogBytes is read. Returns the
/// ".gz" file, or nullopt (logged, the file kept) on failure.
std::optional<std::filesystem::path> CompressLog(const std::filesystem::path& file, bool deleteFile);

/// The log mail's body for a log text: the counts of "INFECTED:",
/// "SUSPICIOUS:", "New ClamAV database installed", "SPAM(" and "SPAMTRAP:",
/// each counted anywhere without regard to case; CR LF line ends.
std::string LogSummary(std::string_view logText);

}  // namespace LogModule
