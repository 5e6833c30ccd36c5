// status_window.h - the status window: counters, scanner captions, status line.
//
// One fixed-size window (content 240 x 397) without a close box, made hidden
// by the program before start-up runs. It refuses a close that the window
// system asks for while the program runs (Quit ends the program); it may be
// minimised, and Window > Status brings it back. Three group boxes
// ("General", ClamAV, SpamAssassin) hold the counter rows; the foot holds the
// status line `MessageText` (StatusLine: a text too long for it ends in an
// ellipsis and shows whole as its tooltip, and whole in the line once Tab has
// taken the keyboard there) and the indeterminate progress bar
// `IndefiniteProgress`. Every control carries its name (objectName), so tests
// and the menu bar find it.
// Its menu bar, as wide as the window, shows every menu title (tight padding,
// a smaller font where the desktop's is too wide). The window only draws: worker threads reach it through the StatusSurface
// that WindowStatusSurface implements by posting to the GUI thread.
//
// Moving the visible window after start-up stores its position in
// `statusWindow_left` and `statusWindow_top` and saves the preferences;
// nothing is stored while starting, while quitting or while it is hidden.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>

#include <memory>
#include <string>

#include "core/status.h"

/// The status line: a read-only line of text. Without the keyboard focus it
/// shows as a label does, a text too long for it ending in an ellipsis and
/// whole as its tooltip; with the focus (Tab reaches it) it shows the whole
/// text framed, which the cursor keys move through (Home, End, Left, Right;
/// Shift with them selects) and Copy copies.
class StatusLine final : public QLineEdit {
 public:
  explicit StatusLine(QWidget* parent);
  /// Shows the text from its start.
  void SetText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  /// The text, cut short with an ellipsis where it does not fit.
  QString Elided() const;
};

class StatusWindow : public QMainWindow {
  Q_OBJECT

 public:
  /// Content size of the window.
  static constexpr int kWidth = 240;
  static constexpr int kHeight = 397;
  /// Where a window whose stored place lies on no screen is put.
  static constexpr int kFallbackLeft = 50;
  static constexpr int kFallbackTop = 50;

  /// Makes the window, hidden, with every control at its initial text.
  explicit StatusWindow(QWidget* parent = nullptr);

  // The status surface, on the GUI thread.
  void SetMessageText(const QString& text);
  void SetProgressVisible(bool visible);
  void SetCaption(StatusCaption caption, const QString& text);
  void SetCounters(const CounterTexts& counters);
  /// Redraws the whole window.
  void Refresh();

  /// Puts the frame's top left corner at left, top; a place that lies wholly
  /// outside every screen becomes 50, 50, one whose title bar could not be
  /// grabbed is brought onto the screen.
  void Place(int left, int top);
  /// The frame's top left corner.
  int Left() const { return pos().x(); }
  int Top() const { return pos().y(); }

  /// The moved handler: stores and saves the position when it should.
  void Event_Moved();

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* Label(const char* name) const;
  QGroupBox* virusBox_ = nullptr;
  QGroupBox* spamBox_ = nullptr;
  StatusLine* messageText_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

/// The StatusSurface of the program: every call is posted to the window. The
/// window must outlive the surface's installation (the program uninstalls it
/// before the window goes); a call posted meanwhile is dropped with the window.
class WindowStatusSurface final : public StatusSurface {
 public:
  explicit WindowStatusSurface(StatusWindow* window) : window_(window) {}
  void SetMessageText(const std::string& text) override;
  void SetProgressVisible(bool visible) override;
  void SetCaption(StatusCaption caption, const std::string& text) override;
  void Refresh() override;

 private:
  StatusWindow* const window_;
};
