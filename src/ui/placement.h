// placement.h - windows and message boxes placed by their frame, their title
// bar on a screen.
//
// A window's place is its frame's top left corner (QWidget::move), so the
// title bar stands where the place says. A place whose title bar lies on a
// screen is kept as it is, however much of the window hangs off it; one whose
// title bar could not be grabbed (above a screen's top, below its bottom, off
// every screen: a smaller screen, a removed monitor) is brought back onto the
// screen it mostly lies on, else the main screen, by the window's own size.
// Message boxes open centred over the window they belong to, their text
// wrapped onto more lines where a box as wide as it would be would reach out
// of the screen (a narrow window near the screen's edge). GUI thread only.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QPoint>
#include <QRect>
#include <QString>

class QWidget;

namespace ui {

/// The title bar lies on a screen when its top kTitleStrip rows do, kGrabWidth
/// of them wide (the whole width of a narrower window): enough to grab, and
/// less than any window system's title bar, whose height is not known before
/// a window is shown.
inline constexpr int kTitleStrip = 8;
inline constexpr int kGrabWidth = 24;

/// Where a window whose frame would be `frame` goes: its place when the title
/// bar can be grabbed on one of the `areas` (screens' available areas, the
/// main screen first), else moved the least into the area it mostly lies on
/// (none: the first), the whole frame inside when it fits.
QPoint OnScreen(const QRect& frame, const QList<QRect>& areas);
/// The same on the screens of the desktop.
QPoint OnScreen(const QRect& frame);

/// Puts the window's frame (title bar included) with its top left corner at
/// `place`, also before the window system has told its frame.
void PlaceFrame(QWidget* window, const QPoint& place);

/// Puts the window's frame at `place` when its title bar lies on a screen,
/// else where OnScreen brings it; a window not shown yet is looked at again
/// with its real frame once the window system has framed it.
void PlaceOnScreen(QWidget* window, const QPoint& place);

/// The frame size the window will have: its frame once framed (shown and on
/// the screen), else its size (for a window never sized, the size its layout
/// or size hint gives it when shown) with the margins of a shown window of
/// the program (none shown: no margins).
QSize FrameSize(const QWidget* window);

/// Puts the window centred over `over`'s window (none: the main screen), its
/// title bar on the screen.
void CentreOver(QWidget* window, const QWidget* over);

/// A message box that opens centred over its parent's window, narrowed to
/// stay on the screen there. Its text is selected and copied by the mouse or
/// the keys (Tab takes the keyboard to it), and offers Copy and Select All on
/// the Menu key and a right-click; its OK button is the default one and has
/// the keyboard first.
class MessageBox : public QMessageBox {
 public:
  MessageBox(Icon icon, const QString& text, QWidget* parent);

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

/// Shows a modal message box named `name` with one OK button, centred over
/// `over`'s window; returns when it is dismissed.
void ShowMessage(QWidget* over, QMessageBox::Icon icon, const QString& name, const QString& text);

}  // namespace ui
