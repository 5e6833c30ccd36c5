// console_window.cpp - the console window, its geometry preferences and feed.
#include "ui/console_window.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "core/log.h"
#include "core/preferences.h"
#include "core/state.h"
#include "ui/app.h"
#include "ui/fonts.h"
#include "ui/gui_post.h"
#include "ui/menu_bar.h"
#include "ui/placement.h"
#include "ui/status_window.h"
#include "ui/window_keys.h"

namespace {

QPointer<LogWindow>& Instance() {
  static QPointer<LogWindow> instance;
  return instance;
}

/// Draws each row on one line of the list's font, whole (the list scrolls
/// sideways for a long one): the TAB after the stamp as a small gap, a line
/// break inside the text as a blank.
class RowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QString displayText(const QVariant& value, const QLocale&) const override {
    return LogWindow::DisplayText(value.toString());
  }
};

/// The console's list. It shows the keyboard focus by its frame, in the
/// colour of the focus, and Left and Right scroll it sideways, so the keys
/// read a row that is wider than the list.
class LogList final : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  bool event(QEvent* event) override {
    const bool handled = QListWidget::event(event);
    if (event->type() == QEvent::Paint && hasFocus()) {
      // The frame lies around the rows and scroll bars, which cover the rest.
      QPainter painter(this);
      painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2 * frameWidth()));
      painter.drawRect(rect());
    }
    return handled;
  }
  void focusInEvent(QFocusEvent* event) override {
    QListWidget::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QListWidget::focusOutEvent(event);
    update();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->modifiers() == Qt::NoModifier && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
      horizontalScrollBar()->triggerAction(event->key() == Qt::Key_Left ? QAbstractSlider::SliderSingleStepSub
                                                                        : QAbstractSlider::SliderSingleStepAdd);
      return;
    }
    QListWidget::keyPressEvent(event);
  }
};

bool Quitting() {
  const App* app = App::Get();
  return States::Quitting || (app != nullptr && app->QuitRequested());
}

}  // namespace

LogWindow* LogWindow::Get() {
  if (Instance().isNull()) {
    auto* window = new LogWindow;
    Instance() = window;
    window->Event_Open();
  }
  return Instance().data();
}

LogWindow* LogWindow::Existing() { return Instance().data(); }

QString LogWindow::DisplayText(QString row) {
  row.replace(QLatin1String("\r\n"), QLatin1String(" "));
  row.replace(QLatin1Char('\r'), QLatin1Char(' '));
  row.replace(QLatin1Char('\n'), QLatin1Char(' '));
  row.replace(QLatin1Char('\t'), QLatin1String(kTabGap));
  return row;
}

LogWindow::LogWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("LogWindow"));
  setWindowTitle(QStringLiteral("Quorvane Console"));
  setAttribute(Qt::WA_DeleteOnClose);
  // Close and minimise boxes; no zoom box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  // LogBox: 20 pixels from the left, right and bottom edges, flush with the top.
  layout->setContentsMargins(20, 0, 20, 20);
  logBox_ = new LogList(content);
  logBox_->setObjectName(QStringLiteral("LogBox"));
  logBox_->setFont(ui::SmallSansFont(9));
  logBox_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  logBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logBox_->setItemDelegate(new RowDelegate(logBox_));
  logBox_->setTextElideMode(Qt::ElideNone);
  logBox_->setWordWrap(false);
  layout->addWidget(logBox_);
  setCentralWidget(content);
  Menu::Get()->AttachTo(menuBar());
  ui::AddWindowKeys(this, {ui::EscapeCloses(this)});
  setMinimumSize(64, 64);
  setMaximumSize(32000, 32000);
  resize(kWidth, kHeight + MenuBarHeight());
  // LogBox_Change: a new selection scrolls to the last row.
  connect(logBox_, &QListWidget::itemSelectionChanged, logBox_, &QListWidget::scrollToBottom);
}

int LogWindow::MenuBarHeight() const {
  const QWidget* bar = menuWidget();
  return bar != nullptr && !bar->isHidden() ? bar->sizeHint().height() : 0;
}

void LogWindow::AppendRow(const QString& row) {
  while (logBox_->count() > LogModule::kConsoleMaxRows - 1) delete logBox_->takeItem(0);
  logBox_->addItem(row);
  logBox_->scrollToBottom();
}

void LogWindow::ApplyStoredGeometry() {
  const Preferences& prefs = Vars::Prefs();
  QSize content = ContentSize();
  if (prefs.Has(Pref::logWindow_width)) content.setWidth(prefs.GetInt(Pref::logWindow_width));
  if (prefs.Has(Pref::logWindow_height)) content.setHeight(prefs.GetInt(Pref::logWindow_height));
  applyingGeometry_ = true;
  resize(content.width(), content.height() + MenuBarHeight());
  // The place is the frame's; without a stored one the window system places
  // the window.
  const bool left = prefs.Has(Pref::logWindow_left);
  const bool top = prefs.Has(Pref::logWindow_top);
  if (left || top) {
    const QPoint place(left ? prefs.GetInt(Pref::logWindow_left) : pos().x(),
                       top ? prefs.GetInt(Pref::logWindow_top) : pos().y());
    ui::PlaceOnScreen(this, place);
  }
  applyingGeometry_ = false;
}

void LogWindow::StoreGeometry() {
  Preferences& prefs = Vars::Prefs();
  prefs.Set(Pref::logWindow_left, std::to_string(pos().x()));
  prefs.Set(Pref::logWindow_top, std::to_string(pos().y()));
  prefs.Set(Pref::logWindow_width, std::to_string(ContentSize().width()));
  prefs.Set(Pref::logWindow_height, std::to_string(ContentSize().height()));
}

void LogWindow::Event_Open() { ApplyStoredGeometry(); }

void LogWindow::Event_Activate() {
  ApplyStoredGeometry();
  Vars::Prefs().Set(Pref::logWindow_open, true);
}

void LogWindow::Event_Moved() {
  if (applyingGeometry_ || Quitting() || States::Starting || !isVisible()) return;
  StoreGeometry();
  Vars::Prefs().Set(Pref::logWindow_open, isVisible());
  Setup::SavePrefs();
}

void LogWindow::Event_Close() {
  StoreGeometry();
  if (Quitting()) return;
  Vars::Prefs().Set(Pref::logWindow_open, false);
  Setup::SavePrefs();
  // Rows logged before the close belong to this console, not the next one.
  LogModule::DiscardConsoleRows();
}

bool LogWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) Event_Activate();
  return QMainWindow::event(event);
}

void LogWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  Event_Moved();
}

void LogWindow::closeEvent(QCloseEvent* event) {
  Event_Close();
  QMainWindow::closeEvent(event);
}

// ---- WindowConsole ------------------------------------------------------------

void WindowConsole::RowsQueued() {
  if (drainPosted_.exchange(true)) return;  // a drain is on its way already
  gui::Post(guiObject_, [this] {
    drainPosted_ = false;
    const std::deque<std::string> rows = LogModule::TakeConsoleRows();
    if (rows.empty()) return;
    LogWindow* window = LogWindow::Get();
    for (const std::string& row : rows) window->AppendRow(QString::fromStdString(row));
  });
}
