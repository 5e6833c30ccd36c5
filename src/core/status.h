// status.h - the surfaces through which the pipeline writes to the windows.
//
// Worker threads never touch a widget. Everything they show goes through a
// StatusSurface (the status window: status line, progress bar, captions) or a
// Console (the console window's rows). The program installs the
// window implementations at start-up; they post each call to the GUI thread.
// Until then, and in tests that install nothing, the calls go to a no-op
// surface. Tests install recorders.
//
// Calls may come from any thread; an implementation must be thread-safe.
#pragma once

#include <memory>
#include <string>

/// The counter fields of the status window, as the texts they show.
struct CounterTexts {
  std::string ReceivedCount;
  std::string SkippedCount;
  std::string DeliveredCount;
  std::string VirusQueuedCount;
  std::string ScannedFileCount;
  std::string InfectedCount;
  std::string SuspiciousCount;
  std::string VirusSkippedCount;
  std::string VirusPercent;
  std::string SpamQueuedCount;
  std::string SpamScannedCount;
  std::string SpamCount;
  std::string SpamTrapCount;
  std::string SpamSkippedCount;
  std::string SpamPercent;

  bool operator==(const CounterTexts&) const = default;
};

/// The status window's captions that the pipeline rewrites.
enum class StatusCaption {
  VirusBox,        ///< title of the ClamAV counter group
  SpamBox,         ///< title of the SpamAssassin counter group
  DATVersionText,  ///< the virus database version, right-aligned in the ClamAV group
};

/// The status window as the pipeline sees it. Every method has a no-op default.
class StatusSurface {
 public:
  virtual ~StatusSurface() = default;
  /// Sets the one-line status text (`MessageText`); "" clears it.
  virtual void SetMessageText(const std::string& text) { (void)text; }
  /// Shows or hides the indeterminate progress bar (`IndefiniteProgress`).
  virtual void SetProgressVisible(bool visible) { (void)visible; }
  /// Replaces one caption.
  virtual void SetCaption(StatusCaption caption, const std::string& text) {
    (void)caption;
    (void)text;
  }
  /// Redraws the whole window now, so a text just set shows at once.
  virtual void Refresh() {}

  /// The installed status surface (a no-op one when none is installed). The
  /// returned pointer keeps the surface alive while the caller uses it.
  static std::shared_ptr<StatusSurface> Get();
  /// Installs the status surface; nullptr restores the no-op one.
  static void Install(std::shared_ptr<StatusSurface> surface);
};

/// The console window's list of recent log rows.
///
/// The log never calls a window while it holds its lock: WriteLog queues each
/// console row under the lock (LogModule::TakeConsoleRows takes them, oldest
/// first) and, once it has let the lock go, calls RowsQueued(). A window
/// implementation posts one drain to the GUI thread; the default drains on the
/// calling thread. Either way rows reach AppendRow in the order they were
/// logged.
class Console {
 public:
  virtual ~Console() = default;
  /// Adds one row at the end and scrolls to it. The console keeps at most
  /// LogModule::kConsoleMaxRows rows, dropping the oldest first.
  virtual void AppendRow(const std::string& row) { (void)row; }
  /// Rows wait in the log's console queue. The default takes them all and
  /// appends each in order (one drain at a time, so order holds across threads).
  virtual void RowsQueued();

  /// The installed console (a no-op one when none is installed).
  static std::shared_ptr<Console> Get();
  /// Installs the console; nullptr restores the no-op one.
  static void Install(std::shared_ptr<Console> console);
};
