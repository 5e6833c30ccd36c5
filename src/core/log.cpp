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

#include <atomic>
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
#include "platform/files.h"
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

  // The level filter and line end as the preferences last gave them, for the
  // last lines of a program that ends at once, which take no preferences lock.
  std::atomic<int32_t> lastLevel{0};
  std::atomic<char> lastEol{'\n'};

  std::mutex fileMutex;  // LogFileLock

  std::mutex lifecycleMutex;  // StartWriter / StopWriter
  std::unique_ptr<platform::FunctionThread> writer;

  // The last write of a program that ends at once (WriteOutWithin), on a
  // thread of its own that the caller waits for only so long: the entries are
  // made into bytes there too, since that looks at the file.
  std::mutex lastMutex;  // lastEntries, handed to the thread
  std::deque<std::string> lastEntries;
  platform::FunctionThread lastWriter{"Log write-out", [this] { WriteLast(); }};

  void WriteLast();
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
  const char eol = static_cast<char>(prefs.GetInt(kLineEndingsKey));
  State().lastEol = eol;
  return eol;
}

bool Passes(int32_t level, int32_t highest) { return highest > 0 && level <= highest; }

bool PassesLevel(int32_t level) {
  const int32_t highest = Vars::Prefs().GetInt(Pref::Logging_Level);
  State().lastLevel = highest;
  return Passes(level, highest);
}

/// A queued entry: the text stamped with the current local time.
std::string Entry(std::string_view text) {
  std::string entry = Stamp();
  entry += '\t';
  entry += platform::EscapeControls(text);
  return entry;
}

// Appends bytes to the log file, creating it when missing (readable by the
// program's user only); false on failure.
bool AppendToFile(const std::string& bytes) { return platform::AppendToFile(LogFilePath(), bytes, 0600); }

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

/// A batch of queued entries as the file takes them, with line end `eol`,
/// after the opening line when the file is new and `opening` allows it.
std::string BatchBytes(const std::deque<std::string>& batch, char eol, bool opening) {
  std::string bytes;
  std::error_code ec;
  if (opening && !std::filesystem::exists(LogFilePath(), ec)) {
    bytes = StampedLine(EarliestStamp(batch), kStartOfLog, eol);
  }
  for (const std::string& entry : batch) bytes += FormatFileEntry(entry, eol);
  return bytes;
}

/// How the file takes a batch, as the preferences say now.
struct Layout {
  char eol;
  bool opening;  ///< a new file opens with kStartOfLog
};
Layout CurrentLayout() { return {LineEnding(), PassesLevel(1)}; }

// Writes one batch of queued entries; the caller holds no lock.
void WriteBatch(const std::deque<std::string>& batch, Layout layout) {
  std::lock_guard file(State().fileMutex);
  const std::string bytes = BatchBytes(batch, layout.eol, layout.opening);
  if (!AppendToFile(bytes)) ToStandardError(bytes);
}

// The last write's thread: neither the file's lock nor the preferences', any
// of which what does not end may hold.
void LogState::WriteLast() {
  std::deque<std::string> batch;
  {
    std::lock_guard lock(lastMutex);
    batch.swap(lastEntries);
  }
  const std::string bytes = BatchBytes(batch, lastEol.load(), Passes(1, lastLevel.load()));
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
    }
    try {
      // The settings first: should their lock never come free, the lines
      // stay queued, where a program that ends at once still finds them.
      const Layout layout = CurrentLayout();
      {
        std::lock_guard lock(state.queueMutex);
        batch.swap(state.entries);
      }
      if (!batch.empty()) WriteBatch(batch, layout);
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
    std::string entry = Entry(text);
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

std::string TryWriteLog(int32_t level, std::string_view text) noexcept {
  try {
    LogState& state = State();
    if (!Passes(level, state.lastLevel.load())) return "";
    std::string entry = Entry(text);
    std::unique_lock lock(state.queueMutex, std::try_to_lock);
    if (!lock.owns_lock()) return entry;
    state.entries.push_back(std::move(entry));
    ++state.queuedTotal;
    lock.unlock();
    state.queued.notify_one();
  } catch (...) {
    // What cannot be stamped is lost with the program.
  }
  return "";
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
    const Layout layout = CurrentLayout();
    std::unique_lock lock(State().queueMutex);
    const std::deque<std::string> batch = TakeQueued(lock);
    if (!batch.empty()) WriteBatch(batch, layout);
  } catch (...) {
  }
}

void WriteOutWithin(std::chrono::milliseconds limit, std::vector<std::string> unqueued) noexcept {
  constexpr std::chrono::milliseconds kStep{5};
  try {
    const platform::Deadline deadline(limit);
    // Waits until `done` holds or `within` has passed. A thread asked to stop
    // sleeps no more on the clock; it waits the time out in real steps.
    const auto waitFor = [&](const auto& done, const platform::Deadline& within) {
      std::chrono::milliseconds slept{0};
      while (!done() && !within.Passed() && !deadline.Passed()) {
        if (within.Sleep(kStep)) continue;
        if (slept >= limit) break;
        std::this_thread::sleep_for(kStep);
        slept += kStep;
      }
      return done();
    };
    LogState& state = State();
    // An earlier last write that never ended holds the file: nothing more.
    if (state.lastWriter.IsRunning()) return;
    // The queue is taken when its lock comes free within half the limit; a
    // lock held for good leaves the lines queued so far behind.
    std::deque<std::string> batch;
    std::unique_lock lock(state.queueMutex, std::try_to_lock);
    if (waitFor([&] { return lock.owns_lock() || lock.try_lock(); }, platform::Deadline(limit / 2))) {
      batch = TakeQueued(lock);
    }
    for (std::string& entry : unqueued) batch.push_back(std::move(entry));
    if (batch.empty()) return;
    {
      std::lock_guard last(state.lastMutex);
      state.lastEntries = std::move(batch);
    }
    state.lastWriter.Run();
    waitFor([&] { return !state.lastWriter.IsRunning(); }, deadline);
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
