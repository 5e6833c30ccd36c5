// fonts.h - the two fonts the windows are drawn in.
//
// The windows' sizes are given in points where a point is a pixel, as their
// control places are; both fonts take that size as pixels.
#pragma once

#include <QFont>

namespace ui {

/// The desktop's default font at `pixels`, bold or plain (the windows'
/// "System" font).
QFont SystemFont(int pixels, bool bold);
/// A small plain sans-serif font at `pixels` (the windows' "Geneva" font).
QFont SmallSansFont(int pixels);

}  // namespace ui
