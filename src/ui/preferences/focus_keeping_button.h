// focus_keeping_button.h - a push button that keeps the keyboard focus when
// it is switched off while it has it.
//
// The Winnow tab's download button switches itself off while the download it
// started runs. A disabled widget cannot hold the focus, so Qt would hand it
// on (to the row of tabs, the next stop after the button); this button keeps
// it instead: switched off while it is its window's focus widget, it looks and
// acts disabled (no click, Space or letter presses it) and the focus stays
// where the keyboard user left it. Once the focus leaves it (Tab, a click
// elsewhere), or when it is switched off without the focus, it is disabled as
// any button is, and Tab passes it by. GUI thread only.
#pragma once

#include <QPushButton>

class FocusKeepingButton : public QPushButton {
  Q_OBJECT
 public:
  using QPushButton::QPushButton;

  /// Switches the button on or off, as described above.
  void SetOn(bool on);
  /// Whether it can be pressed: enabled and not kept off with the focus.
  bool IsOn() const { return isEnabled() && !heldOff_; }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool heldOff_ = false;  ///< off, enabled only to keep the focus
};
