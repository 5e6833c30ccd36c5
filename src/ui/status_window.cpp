// status_window.cpp - the status window's controls, placement and surface.
#include "ui/status_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLayout>
#include <QPainter>
#include <QScreen>

#include <limits>
#include <vector>

#include "core/preferences.h"
#include "core/state.h"
#include "ui/app.h"
#include "ui/fonts.h"
#include "ui/gui_post.h"
#include "ui/menu_bar.h"
#include "ui/placement.h"

namespace {

// Names the group box a text sits in. Window places it straight in the content area, with no
// offset.
enum class Box { Window, General, Virus, Spam };
// Each style picks one font in FontOf.
enum class Style { Caption, Count, Small, Tiny };

/// One static text of the window: name, group, initial text, geometry in the
/// window's content area, font and alignment.
struct TextControl {
  // The object name, which Label uses later to find the text again, for example for SetCounters
  // and SetCaption.
  const char* name;
  Box box;
  const char* text;
  // Left and top are in the content area's coordinates, not the group box's. The constructor
  // subtracts the box's position.
  int left, top, width, height;
  Style style;
  Qt::Alignment alignment;
};

// The rows of each group stand 18 pixels apart; captions never change. The
// foot (the status line and the progress bar) is built after them.
const std::vector<TextControl>& TextControls() {
  // The table is built once, on the first call. The Virus and Spam boxes are created when the
  // first row of each group is met, so the table's order also sets the boxes' creation order.
  static const std::vector<TextControl> controls = {
      {"ReceivedSt", Box::General, "Received:", 26, 27, 71, 20, Style::Caption, Qt::AlignRight},
      {"ReceivedCount", Box::General, "0", 104, 27, 73, 20, Style::Count, Qt::AlignLeft},
      {"SkippedST", Box::General, "Skipped:", 26, 45, 71, 20, Style::Caption, Qt::AlignRight},
      {"SkippedCount", Box::General, "0", 104, 45, 76, 20, Style::Count, Qt::AlignLeft},
      {"DeliveredText", Box::General, "Delivered:", 26, 63, 71, 20, Style::Caption, Qt::AlignRight},
      {"DeliveredCount", Box::General, "0", 104, 63, 76, 20, Style::Count, Qt::AlignLeft},
      {"DATVersionText", Box::Virus, "", 136, 97, 73, 15, Style::Small, Qt::AlignRight},
      {"VirusQueuedText", Box::Virus, "Queued:", 26, 118, 71, 20, Style::Caption, Qt::AlignRight},
      {"VirusQueuedCount", Box::Virus, "0", 104, 118, 76, 20, Style::Count, Qt::AlignLeft},
      {"ScannedST", Box::Virus, "Scanned:", 26, 136, 71, 20, Style::Caption, Qt::AlignRight},
      {"ScannedFileCount", Box::Virus, "0", 104, 136, 76, 20, Style::Count, Qt::AlignLeft},
      {"InfectedST", Box::Virus, "Infected:", 26, 154, 71, 20, Style::Caption, Qt::AlignRight},
      {"InfectedCount", Box::Virus, "0", 104, 154, 76, 20, Style::Count, Qt::AlignLeft},
      {"VirusPercent", Box::Virus, "", 185, 155, 30, 20, Style::Tiny, Qt::AlignRight},
      {"SuspiciousST", Box::Virus, "Suspicious:", 26, 172, 71, 20, Style::Caption, Qt::AlignRight},
      {"SuspiciousCount", Box::Virus, "0", 104, 172, 76, 20, Style::Count, Qt::AlignLeft},
      {"VirusSkippedText", Box::Virus, "Skipped:", 26, 190, 71, 20, Style::Caption, Qt::AlignRight},
      {"VirusSkippedCount", Box::Virus, "0", 104, 190, 76, 20, Style::Count, Qt::AlignLeft},
      {"SpamQueuedText", Box::Spam, "Queued:", 26, 248, 71, 20, Style::Caption, Qt::AlignRight},
      {"SpamQueuedCount", Box::Spam, "0", 104, 248, 76, 20, Style::Count, Qt::AlignLeft},
      {"SpamScannedText", Box::Spam, "Scanned:", 26, 266, 71, 20, Style::Caption, Qt::AlignRight},
      {"SpamScannedCount", Box::Spam, "0", 104, 266, 76, 20, Style::Count, Qt::AlignLeft},
      {"SpamCountText", Box::Spam, "Spam:", 26, 284, 71, 20, Style::Caption, Qt::AlignRight},
      {"SpamCount", Box::Spam, "0", 104, 284, 76, 20, Style::Count, Qt::AlignLeft},
      {"SpamPercent", Box::Spam, "", 185, 285, 30, 20, Style::Tiny, Qt::AlignRight},
      {"SpamTrapText", Box::Spam, "SpamTraps:", 26, 302, 71, 20, Style::Caption, Qt::AlignRight},
      {"SpamTrapCount", Box::Spam, "0", 104, 302, 76, 20, Style::Count, Qt::AlignLeft},
      {"SpamSkippedText", Box::Spam, "Skipped:", 26, 320, 71, 20, Style::Caption, Qt::AlignRight},
      {"SpamSkippedCount", Box::Spam, "0", 104, 320, 76, 20, Style::Count, Qt::AlignLeft},
  };
  return controls;
}

QFont FontOf(Style style) {
  switch (style) {
    case Style::Caption: return ui::SystemFont(11, true);
    case Style::Count: return ui::SystemFont(11, false);
    case Style::Small: return ui::SmallSansFont(9);
    case Style::Tiny: return ui::SystemFont(9, false);
  }
  // This line is reached only for a value outside the four styles, which falls back to the count
  // font.
  return ui::SystemFont(11, false);
}

// The strings are read as UTF-8, as QString::fromStdString does.
QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

StatusWindow::StatusWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("StatusWindow"));
  setWindowTitle(QStringLiteral("Quorvane 2"));
  // No close box, no zoom box; a minimise box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint);

  auto* content = new QWidget(this);
  content->setObjectName(QStringLiteral("StatusContent"));
  content->setFixedSize(kWidth, kHeight);
  setCentralWidget(content);
  // The layout's fixed-size constraint keeps the main window at its content size plus the menu
  // bar, so the window cannot be resized.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  // Each group box is placed by content-area coordinates and gets ui::SystemFont(12, true).
  const auto makeBox = [content](const char* name, const char* caption, int left, int top, int width, int height) {
    auto* box = new QGroupBox(QString::fromLatin1(caption), content);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(left, top, width, height);
    box->setFont(ui::SystemFont(12, true));
    return box;
  };
  // Creation order: each group box, then its contents; then the foot.
  QGroupBox* general = makeBox("GeneralBox", "General", 20, 6, 200, 83);
  // Both boxes start null so that the loop creates each one once, on its group's first row.
  virusBox_ = nullptr;
  spamBox_ = nullptr;
  for (const TextControl& control : TextControls()) {
    if (control.box == Box::Virus && virusBox_ == nullptr) virusBox_ = makeBox("VirusBox", "ClamAV", 20, 96, 200, 122);
    if (control.box == Box::Spam && spamBox_ == nullptr) spamBox_ = makeBox("SpamBox", "SpamAssassin", 20, 226, 200, 122);
    QWidget* parentWidget = content;
    switch (control.box) {
      case Box::General: parentWidget = general; break;
      case Box::Virus: parentWidget = virusBox_; break;
      case Box::Spam: parentWidget = spamBox_; break;
      case Box::Window: break;
    }
    auto* label = new QLabel(QString::fromLatin1(control.text), parentWidget);
    label->setObjectName(QString::fromLatin1(control.name));
    // Positions are the window's; a group's controls sit inside its box.
    const QPoint origin = parentWidget == content ? QPoint(0, 0) : parentWidget->pos();
    label->setGeometry(control.left - origin.x(), control.top - origin.y(), control.width, control.height);
    label->setFont(FontOf(control.style));
    // Vertical centring is added to each row's own horizontal alignment.
    label->setAlignment(control.alignment | Qt::AlignVCenter);
    // Plain text keeps a count or caption from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    // Black is set both in the palette and in a style sheet, so the text stays black whichever of
    // the two the active style draws with.
    label->setPalette(QPalette(Qt::black));
    label->setStyleSheet(QStringLiteral("color: black"));
  }
  // The status line sits below the three boxes at y 355, with the progress bar under it at y 376.
  messageText_ = new StatusLine(content);
  messageText_->setObjectName(QStringLiteral("MessageText"));
  messageText_->setGeometry(20, 355, 200, 20);
  messageText_->setFont(FontOf(Style::Caption));
  // The window's keys start nowhere: Tab (or a click) takes them to the
  // status line, which then shows its whole text.
  content->setFocusPolicy(Qt::ClickFocus);
  // Giving the content the focus at the start keeps it off the status line, so that line first
  // paints as a label, cut to fit.
  content->setFocus();
  progress_ = new QProgressBar(content);
  progress_->setObjectName(QStringLiteral("IndefiniteProgress"));
  progress_->setGeometry(20, 376, 200, 9);
  // A range of 0 to 0 makes the bar a busy indicator with no value. It stays hidden until
  // SetProgressVisible(true).
  progress_->setRange(0, 0);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->hide();
}

// The search covers all descendants by object name, so rows placed inside group boxes are found as
// well.
QLabel* StatusWindow::Label(const char* name) const { return findChild<QLabel*>(QString::fromLatin1(name)); }

void StatusWindow::SetMessageText(const QString& text) { messageText_->SetText(text); }

void StatusWindow::SetProgressVisible(bool visible) { progress_->setVisible(visible); }

// The two group titles go to the boxes kept from construction; the DAT version goes to a label
// found by name.
void StatusWindow::SetCaption(StatusCaption caption, const QString& text) {
  switch (caption) {
    case StatusCaption::VirusBox: virusBox_->setTitle(text); break;
    case StatusCaption::SpamBox: spamBox_->setTitle(text); break;
    case StatusCaption::DATVersionText: Label("DATVersionText")->setText(text); break;
  }
}

void StatusWindow::SetCounters(const CounterTexts& counters) {
  // Each label name is paired with the counter field holding its text. Every name here is a row in
  // TextControls.
  const std::pair<const char*, const std::string*> fields[] = {
      {"ReceivedCount", &counters.ReceivedCount},       {"SkippedCount", &counters.SkippedCount},
      {"DeliveredCount", &counters.DeliveredCount},     {"VirusQueuedCount", &counters.VirusQueuedCount},
      {"ScannedFileCount", &counters.ScannedFileCount}, {"InfectedCount", &counters.InfectedCount},
      {"SuspiciousCount", &counters.SuspiciousCount},   {"VirusSkippedCount", &counters.VirusSkippedCount},
      {"VirusPercent", &counters.VirusPercent},         {"SpamQueuedCount", &counters.SpamQueuedCount},
      {"SpamScannedCount", &counters.SpamScannedCount}, {"SpamCount", &counters.SpamCount},
      {"SpamTrapCount", &counters.SpamTrapCount},       {"SpamSkippedCount", &counters.SpamSkippedCount},
      {"SpamPercent", &counters.SpamPercent},
  };
  for (const auto& [name, text] : fields) Label(name)->setText(Text(*text));
}

// Only schedules a repaint; nothing is rebuilt.
void StatusWindow::Refresh() { update(); }

void StatusWindow::Place(int left, int top) {
  const QSize frame = ui::FrameSize(this);
  bool onScreen = false;
  for (const QScreen* screen : QGuiApplication::screens()) {
    // The top-left corner and the window's frame size form a rectangle. It counts as on screen if
    // it overlaps any screen's available area at all.
    onScreen = onScreen || screen->availableGeometry().intersects(QRect(QPoint(left, top), frame));
  }
  if (!onScreen) {
    // A position that lies off every current screen falls back to the fixed kFallbackLeft and
    // kFallbackTop.
    left = kFallbackLeft;
    top = kFallbackTop;
  }
  ui::PlaceOnScreen(this, QPoint(left, top));
}

void StatusWindow::Event_Moved() {
  // Moves made while starting, while quitting, while hidden or after a quit request are not saved,
  // so they do not overwrite the stored position.
  if (States::Quitting || States::Starting || !isVisible()) return;
  if (App* app = App::Get(); app != nullptr && app->QuitRequested()) return;
  Preferences& prefs = Vars::Prefs();
  // The position is stored as decimal text, and the preferences file is written on each saved
  // move.
  prefs.Set(Pref::statusWindow_left, std::to_string(Left()));
  prefs.Set(Pref::statusWindow_top, std::to_string(Top()));
  Setup::SavePrefs();
}

void StatusWindow::showEvent(QShowEvent* event) {
  // The bar is as wide as the window: every menu title must show in it.
  Menu::FitTitles(menuBar(), kWidth);
  QMainWindow::showEvent(event);
}

void StatusWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // Every move, whether made by the user or by Place, goes through Event_Moved, which decides
  // whether to save it.
  Event_Moved();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  // The window has no close box and stays while the program runs: a close
  // asked for by the window system (Alt+F4, a taskbar's Close) is refused, and
  // Quit is the way out. The program itself closes it at the very end.
  const App* app = App::Get();
  // While an App exists and has not finished, the close is ignored. With no App object at all, the
  // close is accepted.
  if (app != nullptr && !app->Finished()) {
    event->ignore();
    return;
  }
  event->accept();
}

// ---- StatusLine ----------------------------------------------------------------

StatusLine::StatusLine(QWidget* parent) : QLineEdit(parent) {
  // Read-only and frameless, the line edit looks like a label but can still take the focus and
  // scroll through long text.
  setReadOnly(true);
  setFrame(false);
  setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  setMaxLength(std::numeric_limits<int>::max());  // a status is never cut
  QPalette colours = palette();
  for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText}) colours.setColor(role, Qt::black);
  // A transparent base lets the window's background show behind the text.
  colours.setColor(QPalette::Base, Qt::transparent);
  setPalette(colours);
}

void StatusLine::SetText(const QString& text) {
  setText(text);
  setCursorPosition(0);  // its start in sight
  // The tooltip holds the full text only when it does not fit. A message wider than the line gets
  // one, and a short message clears it.
  setToolTip(Elided() == text ? QString() : text);
}

// Cuts the text at its right end to the widget's current width, ending in an ellipsis.
QString StatusLine::Elided() const { return fontMetrics().elidedText(text(), Qt::ElideRight, width()); }

void StatusLine::paintEvent(QPaintEvent* event) {
  // Without the focus, the line paints itself and skips QLineEdit's painting entirely. With the
  // focus, the normal editor paints, so the whole text can be scrolled with the keys.
  if (!hasFocus()) {
    // As a label: the text, ending in an ellipsis when cut short.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), static_cast<int>(alignment()), Elided());
    return;
  }
  QLineEdit::paintEvent(event);
  // The focus frame, in the colour of the focus.
  QPainter painter(this);
  // Uses the active group's highlight colour, so the frame's colour does not depend on whether the
  // window is active.
  painter.setPen(palette().color(QPalette::Active, QPalette::Highlight));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- WindowStatusSurface -------------------------------------------------------

void WindowStatusSurface::SetMessageText(const std::string& text) {
  // window_ is read once into a local, and the text is copied into the lambda, so the caller's
  // string need not outlive the call. With no window, the call does nothing.
  if (StatusWindow* window = window_; window != nullptr) gui::Post(window, [window, text] { window->SetMessageText(Text(text)); });
}

void WindowStatusSurface::SetProgressVisible(bool visible) {
  // Same pattern as SetMessageText; only the window pointer and the flag are captured.
  if (StatusWindow* window = window_; window != nullptr) gui::Post(window, [window, visible] { window->SetProgressVisible(visible); });
}

void WindowStatusSurface::SetCaption(StatusCaption caption, const std::string& text) {
  if (StatusWindow* window = window_; window != nullptr) {
    // The caption and text are copied into the posted call and converted to QString inside it.
    gui::Post(window, [window, caption, text] { window->SetCaption(caption, Text(text)); });
  }
}

void WindowStatusSurface::Refresh() {
  // Only the window pointer is captured; gui::Post carries the repaint request.
  if (StatusWindow* window = window_; window != nullptr) gui::Post(window, [window] { window->Refresh(); });
}
