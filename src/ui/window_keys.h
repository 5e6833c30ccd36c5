// window_keys.h - keys that act on a whole window.
//
// A window's keys are a table of key and action; each acts while its window
// is the active one, wherever the focus is in it. A widget that takes the key
// for itself first keeps it: a menu bar that holds the keyboard its Escape,
// and an open popup (a list, a context menu, a menu of the bar) every window
// key, so Escape closes an open popup alone and the next one the window.
// GUI thread only.
#pragma once

#include <QKeySequence>
#include <QWidget>

#include <functional>
#include <vector>

namespace ui {

/// A key of a window and what it does there.
struct WindowKey {
  QKeySequence key;
  std::function<void()> action;
};

/// Binds every key of the table to its action in `window`.
void AddWindowKeys(QWidget* window, const std::vector<WindowKey>& keys);

/// The key of a window that may close: Escape closes it as its close box does.
inline WindowKey EscapeCloses(QWidget* window) {
  return {QKeySequence(Qt::Key_Escape), [window] { window->close(); }};
}

}  // namespace ui
