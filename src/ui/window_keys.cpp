// window_keys.cpp - the windows' keys, and an open popup's claim on them.
#include "ui/window_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QList>
#include <QPointer>
#include <QShortcut>

namespace ui {
namespace {

/// Gives a window key pressed while a popup is open to the popup.
///
/// Qt first asks the widget that has the keyboard whether it takes a key
/// (ShortcutOverride) and only then looks for a shortcut; while a popup is
/// open, that widget is the popup's and no window shortcut matches. A combo
/// box's list, though, closes itself when it is asked about Escape (also
/// Return, F4, Alt+Down) and leaves the question unanswered (Qt 6.4): by
/// the time the shortcuts are matched no popup is open any more, and the
/// window's Escape closed the window too. The application's event filters see
/// the question before any widget does, while the popup is still open, so
/// this one answers it for the popup: the key goes on as a key press, the
/// popup's like every key while one is open. It asks the application, not
/// the window system, whether a popup is open, so it holds with any window
/// manager and on whichever window the key arrives.
///
/// Of the keys the windows bind, only Escape's claim changes what happens.
/// The others (the preferences window's Ctrl+Tab and Ctrl+Shift+Tab) reach
/// the popup unclaimed too: no popup closes on them, and while one is open no
/// window shortcut matches. They are claimed alike, so that the rule holds
/// for every window key.
class PopupKeepsWindowKeys final : public QObject {
 public:
  using QObject::QObject;

  void Add(const QKeySequence& key) {
    if (!keys_.contains(key)) keys_.append(key);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ShortcutOverride && QApplication::activePopupWidget() != nullptr) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (keys_.contains(AsBound(*key))) key->accept();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  /// The key as a window binds it. Shift+Tab arrives as Backtab with Shift
  /// among its modifiers (X11), and a shortcut bound to Shift+Tab matches it,
  /// as Qt's shortcuts do.
  static QKeySequence AsBound(const QKeyEvent& key) {
    if (key.key() == Qt::Key_Backtab && (key.modifiers() & Qt::ShiftModifier)) {
      return QKeySequence(QKeyCombination(key.modifiers(), Qt::Key_Tab));
    }
    return QKeySequence(key.keyCombination());
  }

  QList<QKeySequence> keys_;
};

/// The one filter of the application, made with the first window's keys.
PopupKeepsWindowKeys* Filter() {
  static QPointer<PopupKeepsWindowKeys> filter;
  if (filter.isNull()) {
    filter = new PopupKeepsWindowKeys(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
  }
  return filter;
}

}  // namespace

void AddWindowKeys(QWidget* window, const std::vector<WindowKey>& keys) {
  PopupKeepsWindowKeys* filter = Filter();
  for (const WindowKey& key : keys) {
    filter->Add(key.key);
    new QShortcut(key.key, window, key.action, Qt::WindowShortcut);
  }
}

}  // namespace ui
