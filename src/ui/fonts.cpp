// fonts.cpp - the two fonts the windows are drawn in.
#include "ui/fonts.h"

#include <QApplication>

namespace ui {

QFont SystemFont(int pixels, bool bold) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QFont SmallSansFont(int pixels) {
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(false);
  return font;
}

}  // namespace ui
