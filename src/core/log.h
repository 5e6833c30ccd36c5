// log.h - the log: stamped lines queued for a writer thread, and the console feed.
//
// WriteLog stamps a line at once and queues it; the writer thread (LogThread)
// appends queued lines to "Quorvane.log" in the logs folder, so no caller ever
// waits for file output. Levels: 1 important, 2 notable, 3 detail. A line is
// queued when 0 < level <= `Logging_Level`; a line of level 1 or 2 also goes to
// the console while `logWindow_open` is true, whatever `Logging_Level` says.
//
// File format: "YYYY-MM-DD HH:MM:SS" TAB text, trimmed, each inner line end
// replaced by the line-end character and five TABs, then the line-end
// character (code `Log_Line_Endings`: 10 or 13, 10 when missing). A new file
// begins with the line "-- START OF LOG --".
//
// Texts often carry outside text (senders, subjects, daemons' output): every
// control character in them but TAB and the line ends is written out as an
// escape (platform::EscapeControls), in the file and the console alike, so a
// terminal or viewer showing the log cannot be steered by it.
//
// Console rows are queued under the log lock and handed to the console after
// the lock is released (Console::RowsQueued), so no window call ever runs
// inside the lock and rows keep the order in which they were logged.
//
// Lines logged before the writer starts wait in the queue and are written in
// call order when it starts. A batch that cannot be written to the file goes
// to standard error instead. Never reports a failure to its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace LogModule {

/// The log file's name in the logs folder.
inline constexpr const char* kLogFileName = "Quorvane.log";
/// The console keeps at most this many rows.
inline constexpr int kConsoleMaxRows = 101;
/// The opening line of a new log file.
inline constexpr const char* kStartOfLog = "-- START OF LOG --";

/// Stamps the text with the current local time and queues it for the writer
/// and, for levels 1 and 2, feeds the console. Callable from any thread.
void WriteLog(int32_t level, std::string_view text);

/// Appends one stamped line straight to the log file (same level filter),
/// creating the file when missing. Takes no lock: call it only while holding
/// LogFileLock() (as the writer and the nightly archive do).
void WriteLogNow(int32_t level, std::string_view text);

/// Takes the rows waiting for the console, oldest first (at most
/// kConsoleMaxRows: older ones would leave the console at once anyway).
std::deque<std::string> TakeConsoleRows();
/// Drops the rows waiting for the console (a closed console starts empty).
void DiscardConsoleRows();

/// The lock that guards the queue of pending lines and the console queue.
std::mutex& LogLock();
/// The lock that the writer holds while it appends to the log file. Whoever
/// renames or closes the log file (the nightly archive) holds it meanwhile;
/// lines logged in that time wait in the queue and go to the next file.
std::mutex& LogFileLock();

/// The log file: Folders::LogsFolder() / kLogFileName.
std::filesystem::path LogFilePath();

/// Starts the writer thread (LogModule.Logger); no effect while it runs.
void StartWriter();
/// Writes every queued line, then ends the writer thread. Lines logged later
/// wait in the queue for the next StartWriter().
void StopWriter();
/// Writes every queued line now, whether the writer runs or not, and leaves it
/// stopped: the last step of a program that ends. Never throws: when no writer
/// thread can be made, the calling thread writes the lines.
void WriteOut() noexcept;
/// Queues a line of a program that ends at once, waiting on nothing: filtered
/// by the level the preferences last gave (their lock is not taken) and queued
/// only when the queue's lock is free at once. Returns the stamped entry when
/// it could not be queued (for WriteOutWithin), else "".
std::string TryWriteLog(int32_t level, std::string_view text) noexcept;
/// Writes the queued lines it can reach within `limit` on the process clock,
/// then the entries `unqueued` (from TryWriteLog), waiting for neither the
/// writer, nor the file's or the preferences' lock, nor a file system that does
/// not answer: the queue is taken only when its lock comes free within half
/// the limit, and the bytes are made and written on a thread of their own.
/// The last act of a program that ends at once whatever is stuck. Lines that
/// the writer has taken and not written are lost with the program.
void WriteOutWithin(std::chrono::milliseconds limit, std::vector<std::string> unqueued = {}) noexcept;
/// Waits until every line queued before the call has been written (or
/// returns at once when the writer is not running).
void Flush();
/// Whether the writer thread runs.
bool WriterRunning();
/// Number of lines waiting in the queue.
size_t PendingLines();
/// Drops every queued line (tests only).
void DiscardPending();

/// The file form of one queued entry: trimmed, inner line ends (CR LF, CR or
/// LF) replaced by `eol` and five TABs, then `eol`.
std::string FormatFileEntry(std::string_view entry, char eol);

}  // namespace LogModule
