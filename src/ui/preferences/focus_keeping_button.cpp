// focus_keeping_button.cpp - the push button that keeps the focus while off.
#include "ui/preferences/focus_keeping_button.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

void FocusKeepingButton::SetOn(bool on) {
  if (!on && isEnabled() && window()->focusWidget() == this) {
    heldOff_ = true;
  } else {
    heldOff_ = false;
    setEnabled(on);
  }
  update();
}

bool FocusKeepingButton::event(QEvent* event) {
  // Its letter (Alt and the underlined one) presses it only while on.
  if (heldOff_ && event->type() == QEvent::Shortcut) return true;
  return QPushButton::event(event);
}

void FocusKeepingButton::keyPressEvent(QKeyEvent* event) {
  if (heldOff_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) return;
  QPushButton::keyPressEvent(event);
}

bool FocusKeepingButton::hitButton(const QPoint& pos) const { return !heldOff_ && QPushButton::hitButton(pos); }

void FocusKeepingButton::paintEvent(QPaintEvent* event) {
  if (!heldOff_) {
    QPushButton::paintEvent(event);
    return;
  }
  // Drawn as a disabled button is, with the focus it keeps in the colour of
  // the focus.
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.state &= ~QStyle::State_Enabled;
  const QColor focus = option.palette.color(QPalette::Active, QPalette::Highlight);
  option.palette.setColor(QPalette::Disabled, QPalette::Highlight, focus);
  option.palette.setCurrentColorGroup(QPalette::Disabled);
  painter.drawControl(QStyle::CE_PushButton, option);
}

void FocusKeepingButton::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  // Its window losing the keys, or a menu taking them for a while, is no
  // leaving: the focus comes back to it.
  const Qt::FocusReason reason = event->reason();
  if (heldOff_ && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
      reason != Qt::MenuBarFocusReason) {
    heldOff_ = false;
    setEnabled(false);
  }
}
