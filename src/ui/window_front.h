// window_front.h - bringing a window to the front.
#pragma once

#include <QWidget>

namespace ui {

/// Shows the window, brings it back when it was minimised, raises it and
/// makes it the active window. GUI thread only.
inline void BringToFront(QWidget* window) {
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace ui
