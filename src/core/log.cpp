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
#include <thread>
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

bool AppendToFile(const std::string& bytes);
void ToStandardError(const std::string& bytes);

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

  // The last write of a program that ends at once (WriteOutWithin), on a
  // thread of its own that the caller waits for only so long.
  std::mutex lastMutex;  // lastBytes, handed to the thread
  std::string lastBytes;
  platform::FunctionThread lastWriter{"Log write-out", [this] {
                                        std::string bytes;
                                        {
                                          std::lock_guard lock(lastMutex);
                                          bytes.swap(lastBytes);
                                        }
                                        if (!AppendToFile(bytes)) ToStandardError(bytes);
                                      }};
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
  const int fd =
      ::open(LogFilePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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

/// One line stamped `stamp` as the file takes it.
std::string StampedLine(const std::string& stamp, std::string_view text, char eol) {
  std::string line = stamp;
  line += '\t';
  line += platform::EscapeControls(text);
  const std::string eolText(1, eol);
  return platform::NormalizeLineEndings(line, eolText) + eolText;
}

/// Appends one line stamped `stamp`, creating the file when missing.
void AppendStampedLine(int32_t level, const std::string& stamp, std::string_view text) {
  const char eol = LineEnding();
  if (!PassesLevel(level)) return;
  const std::string bytes = StampedLine(stamp, text, eol);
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

/// A batch of queued entries as the file takes them, after the opening line
/// when the file is new.
std::string BatchBytes(const std::deque<std::string>& batch) {
  const char eol = LineEnding();
  std::string bytes;
  std::error_code ec;
  if (!std::filesystem::exists(LogFilePath(), ec) && PassesLevel(1)) {
    bytes = StampedLine(EarliestStamp(batch), kStartOfLog, eol);
  }
  for (const std::string& entry : batch) bytes += FormatFileEntry(entry, eol);
  return bytes;
}

// Writes one batch of queued entries; the caller holds no lock.
void WriteBatch(const std::deque<std::string>& batch) {
  std::lock_guard file(State().fileMutex);
  const std::string bytes = BatchBytes(batch);
  if (!AppendToFile(bytes)) ToStandardError(bytes);
}

/// Takes every queued line out of the queue, counted as written.
std::deque<std::string> TakeQueued(std::unique_lock<std::mutex>& locked) {
  LogState& state = State();
  std::deque<std::string> batch;
  batch.swap(state.entries);
  state.handledTotal += batch.size();
  locked.unlock();
  state.drained.notify_all();
  return batch;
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
  try {
    if (!state.writer) state.writer = std::make_unique<platform::FunctionThread>("Log writer", WriterBody);
    state.writer->Run();
  } catch (...) {
    // No thread could be made: the writer does not run.
    std::lock_guard lock(state.queueMutex);
    state.running = false;
    throw;
  }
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

void WriteOut() noexcept {
  try {
    StartWriter();
    StopWriter();
    return;
  } catch (...) {
  }
  // No writer thread could be made: the calling thread writes the lines.
  try {
    std::unique_lock lock(State().queueMutex);
    const std::deque<std::string> batch = TakeQueued(lock);
    if (!batch.empty()) WriteBatch(batch);
  } catch (...) {
  }
}

void WriteOutWithin(std::chrono::milliseconds limit) noexcept {
  constexpr std::chrono::milliseconds kStep{5};
  try {
    const platform::Deadline deadline(limit);
    // Waits until `done` holds or the limit has passed. A thread asked to
    // stop sleeps no more on the clock; it waits the limit out in real steps.
    const auto waitFor = [&](const auto& done) {
      std::chrono::milliseconds slept{0};
      while (!done() && !deadline.Passed()) {
        if (deadline.Sleep(kStep)) continue;
        if (slept >= limit) break;
        std::this_thread::sleep_for(kStep);
        slept += kStep;
      }
      return done();
    };
    LogState& state = State();
    // An earlier last write that never ended holds the file: nothing more.
    if (state.lastWriter.IsRunning()) return;
    std::unique_lock lock(state.queueMutex, std::try_to_lock);
    if (!waitFor([&] { return lock.owns_lock() || lock.try_lock(); })) return;
    const std::deque<std::string> batch = TakeQueued(lock);
    if (batch.empty()) return;
    // Neither the file's lock nor the writer: either may be held by what
    // does not end. The write runs on a thread of its own, so a file system
    // that does not answer holds up no more than the limit.
    {
      std::lock_guard last(state.lastMutex);
      state.lastBytes = BatchBytes(batch);
    }
    state.lastWriter.Run();
    waitFor([&] { return !state.lastWriter.IsRunning(); });
  } catch (...) {
    // Whatever could not be written is lost with the program.
  }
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
