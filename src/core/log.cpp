// log.cpp - WriteLog, the queue of pending lines and the writer thread.
//
// Callers only stamp and queue; the writer takes the whole queue at once under
// the log lock and appends it to the file under the file lock, so callers never
// wait for file output and a single writer keeps lines in queue order.
//
// Failure policy: logging never fails its caller. When the log file cannot be
// opened or written, the batch goes to standard error so it is not lost
// silently; the next batch tries the file again.
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "core/preferences.h"
#include "core/state.h"
#include "core/status.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace LogModule {

namespace {

constexpr Pref kLineEndingsKey = Pref::Log_Line_Endings;
constexpr const char* kContinuationIndent = "\t\t\t\t\t";

struct LogState {
  std::mutex queueMutex;  // LogLock: the queue, the counts and the console rows
  std::condition_variable queued;   // the writer waits for lines or a stop
  std::condition_variable drained;  // Flush waits for written lines
  std::deque<std::string> entries;
  std::deque<std::string> consoleRows;  // rows the console has not taken yet
  uint64_t queuedTotal = 0;   // lines ever queued
  uint64_t handledTotal = 0;  // lines ever written (or discarded)
  bool stopRequested = false;
  bool running = false;

  std::mutex fileMutex;  // LogFileLock

  std::mutex lifecycleMutex;  // StartWriter / StopWriter
  std::unique_ptr<platform::FunctionThread> writer;
};

// Never destroyed: a writer still running when the process ends must not meet
// a destroyed thread object.
LogState& State() {
  static LogState* const state = new LogState;
  return *state;
}

std::string Stamp() { return platform::GetClock().Now().SQLDateTime(); }

// Stores LF (10) under a missing `Log_Line_Endings` and returns the line-end
// character; a stored CR (13) is kept.
char LineEnding() {
  Preferences& prefs = Vars::Prefs();
  if (!prefs.Has(kLineEndingsKey)) prefs.Set(kLineEndingsKey, int32_t{10});
  return static_cast<char>(prefs.GetInt(kLineEndingsKey));
}

bool PassesLevel(int32_t level) {
  const int32_t highest = Vars::Prefs().GetInt(Pref::Logging_Level);
  return highest > 0 && level <= highest;
}

// Appends bytes to the log file, creating it when missing (readable by the
// program's user only); false on failure.
bool AppendToFile(const std::string& bytes) {
  const int fd = ::open(LogFilePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return ::close(fd) == 0;
}

void ToStandardError(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

/// Appends one line stamped `stamp`, creating the file when missing.
void AppendStampedLine(int32_t level, const std::string& stamp, std::string_view text) {
  const char eol = LineEnding();
  if (!PassesLevel(level)) return;
  std::string line = stamp;
  line += '\t';
  line += platform::EscapeControls(text);
  const std::string eolText(1, eol);
  std::string bytes = platform::NormalizeLineEndings(line, eolText) + eolText;
  if (!AppendToFile(bytes)) ToStandardError(bytes);
}

/// The earliest stamp of the batch: lines wait in the queue (all of start-up's
/// until the writer starts), so a new file's opening line takes its time from
/// them, never from the moment it is written.
std::string EarliestStamp(const std::deque<std::string>& batch) {
  std::string earliest;
  for (const std::string& entry : batch) {
    const std::string stamp = entry.substr(0, entry.find('\t'));
    if (earliest.empty() || stamp < earliest) earliest = stamp;
  }
  return earliest.empty() ? Stamp() : earliest;
}

// Writes one batch of queued entries; the caller holds no lock.
void WriteBatch(const std::deque<std::string>& batch) {
  std::lock_guard file(State().fileMutex);
  const char eol = LineEnding();
  std::error_code ec;
  if (!std::filesystem::exists(LogFilePath(), ec)) AppendStampedLine(1, EarliestStamp(batch), kStartOfLog);
  std::string bytes;
  for (const std::string& entry : batch) bytes += FormatFileEntry(entry, eol);
  if (!AppendToFile(bytes)) ToStandardError(bytes);
}

void WriterBody() {
  LogState& state = State();
  LineEnding();
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(state.queueMutex);
      state.queued.wait(lock, [&] { return !state.entries.empty() || state.stopRequested; });
      if (state.entries.empty()) break;  // stop requested and nothing left
      batch.swap(state.entries);
    }
    try {
      WriteBatch(batch);
    } catch (const std::exception& error) {
      ToStandardError(std::string("log writer: ") + error.what() + "\n");
    } catch (...) {
      ToStandardError("log writer: an unknown error\n");
    }
    {
      std::lock_guard lock(state.queueMutex);
      state.handledTotal += batch.size();
    }
    state.drained.notify_all();
  }
}

// What escapes a thread body anywhere in the program is logged at level 1.
void LogThreadError(const std::string& where, const std::string& what) {
  WriteLog(1, "ERROR: " + where + " stopped on an error: " + what);
}

// Installed as soon as the log is linked in, before any thread starts.
[[maybe_unused]] const bool g_threadErrorsLogged = [] {
  platform::SetThreadErrorHandler(&LogThreadError);
  return true;
}();

}  // namespace

std::mutex& LogLock() { return State().queueMutex; }
std::mutex& LogFileLock() { return State().fileMutex; }

std::filesystem::path LogFilePath() { return Folders::LogsFolder() / kLogFileName; }

std::string FormatFileEntry(std::string_view entry, char eol) {
  const std::string trimmed = platform::Trim(entry);
  const std::string eolText(1, eol);
  return platform::NormalizeLineEndings(trimmed, eolText + kContinuationIndent) + eolText;
}

void WriteLog(int32_t level, std::string_view text) {
  try {
    std::string entry = Stamp();
    entry += '\t';
    entry += platform::EscapeControls(text);
    const bool toFile = PassesLevel(level);
    const bool toConsole = level <= 2 && Vars::Prefs().GetBool(Pref::logWindow_open);
    if (!toFile && !toConsole) return;
    const std::shared_ptr<Console> console = toConsole ? Console::Get() : nullptr;

    LogState& state = State();
    {
      std::lock_guard lock(state.queueMutex);
      if (console) {
        state.consoleRows.push_back(entry);
        if (state.consoleRows.size() > static_cast<size_t>(kConsoleMaxRows)) state.consoleRows.pop_front();
      }
      if (toFile) {
        state.entries.push_back(std::move(entry));
        ++state.queuedTotal;
      }
    }
    if (toFile) state.queued.notify_one();
    if (console) console->RowsQueued();
  } catch (...) {
    // Logging never fails its caller.
  }
}

void WriteLogNow(int32_t level, std::string_view text) { AppendStampedLine(level, Stamp(), text); }

void StartWriter() {
  LogState& state = State();
  std::lock_guard lifecycle(state.lifecycleMutex);
  {
    std::lock_guard lock(state.queueMutex);
    if (state.running) return;
    state.running = true;
    state.stopRequested = false;
  }
  if (!state.writer) state.writer = std::make_unique<platform::FunctionThread>("Log writer", WriterBody);
  state.writer->Run();
}

void StopWriter() {
  LogState& state = State();
  std::lock_guard lifecycle(state.lifecycleMutex);
  {
    std::lock_guard lock(state.queueMutex);
    if (!state.running) return;
    state.stopRequested = true;
  }
  state.queued.notify_all();
  state.writer->Join();
  {
    std::lock_guard lock(state.queueMutex);
    state.running = false;
    state.stopRequested = false;
  }
  state.drained.notify_all();
}

void WriteOut() {
  StartWriter();
  StopWriter();
}

void Flush() {
  LogState& state = State();
  std::unique_lock lock(state.queueMutex);
  const uint64_t target = state.queuedTotal;
  state.drained.wait(lock, [&] { return state.handledTotal >= target || !state.running; });
}

bool WriterRunning() {
  std::lock_guard lock(State().queueMutex);
  return State().running;
}

std::deque<std::string> TakeConsoleRows() {
  std::lock_guard lock(State().queueMutex);
  return std::exchange(State().consoleRows, {});
}

void DiscardConsoleRows() { TakeConsoleRows(); }

size_t PendingLines() {
  std::lock_guard lock(State().queueMutex);
  return State().entries.size();
}

void DiscardPending() {
  LogState& state = State();
  {
    std::lock_guard lock(state.queueMutex);
    state.handledTotal += state.entries.size();
    state.entries.clear();
  }
  state.drained.notify_all();
}

}  // namespace LogModule
