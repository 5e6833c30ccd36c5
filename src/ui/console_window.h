// console_window.h - the console: the most recent log rows of levels 1 and 2.
//
// One instance at a time, made hidden by its accessor LogWindow::Get() and
// discarded when it is closed (the next Get() makes a fresh, empty one). Its
// one control, the list `LogBox`, keeps at most 101 rows, oldest first. The
// window keeps its place, size and open state in the preferences
// `logWindow_left`, `logWindow_top`, `logWindow_width`, `logWindow_height` and
// `logWindow_open` (left and top are the frame's, so the title bar stands
// there; a place whose title bar would be off the screen is brought back on;
// without one the window system places it): made and activated, it takes the
// stored geometry (a key that is missing leaves that dimension alone) and
// activation sets the open
// flag; a move stores and saves them (not while starting or quitting or
// hidden); a close stores the geometry and, unless quitting, clears the open
// flag and saves. Escape closes it as its close box does.
//
// Each row holds the stamped line as logged (stamp, TAB, text) and is drawn
// on one line, whole, at one height: the TAB as a small gap, a line break
// inside the text as a blank; the list scrolls sideways for a long row, by
// its scroll bar or the Left and Right keys. The list's frame shows the
// keyboard focus.
//
// Rows come from the log's console queue (LogModule::TakeConsoleRows), which
// WindowConsole drains on the GUI thread in the order the rows were logged.
#pragma once

#include <QListWidget>
#include <QMainWindow>

#include <atomic>
#include <string>

#include "core/status.h"

class LogWindow : public QMainWindow {
  Q_OBJECT

 public:
  /// Content size at creation.
  static constexpr int kWidth = 528;
  static constexpr int kHeight = 273;

  /// The one console, made hidden (and Event_Open run) when there is none.
  static LogWindow* Get();
  /// The console when one exists, else nullptr.
  static LogWindow* Existing();
  /// What the list draws for the TAB after the stamp.
  static constexpr const char* kTabGap = "  ";
  /// A row as the list draws it: on one line, the TAB as kTabGap.
  static QString DisplayText(QString row);

  /// Adds a row at the end (dropping row 0 first when more than 100 are
  /// held) and scrolls to it.
  void AppendRow(const QString& row);
  QListWidget* LogBox() const { return logBox_; }
  /// The window's size below its menu bar (the size the preferences keep).
  QSize ContentSize() const { return QSize(width(), height() - MenuBarHeight()); }

  // The handlers of its open, activate, move and close events, run by the
  // matching Qt events.
  void Event_Open();
  void Event_Activate();
  void Event_Moved();
  void Event_Close();

 protected:
  bool event(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  explicit LogWindow(QWidget* parent = nullptr);
  /// Applies the stored geometry keys that are present.
  void ApplyStoredGeometry();
  /// Stores the current geometry in the four keys.
  void StoreGeometry();
  /// Height of the menu bar above the content (0 without one).
  int MenuBarHeight() const;

  QListWidget* logBox_ = nullptr;
  bool applyingGeometry_ = false;  ///< our own move is no user's move
};

/// The Console of the program: RowsQueued posts one drain of the log's
/// console queue to the GUI thread, which appends the rows to the console.
class WindowConsole final : public Console {
 public:
  explicit WindowConsole(QObject* guiObject) : guiObject_(guiObject) {}
  void RowsQueued() override;

 private:
  QObject* const guiObject_;
  std::atomic<bool> drainPosted_{false};
};
