// The application's own images, drawn in code: the logo and the small marks the style sheet
// uses (check mark, drop-down chevron). The build renders them to PNG resources once
// (assetgen.cpp); nothing here needs a running GUI application.
#pragma once

#include <QColor>
#include <QImage>

namespace tovi::ui {

// The logo: a blue rounded square with a white screen and a pointer, `size` pixels square,
// transparent outside the square.
QImage drawLogo(int size);
// A check mark in `color` for a `size`-pixel check-box indicator.
QImage drawCheck(int size, QColor color);
// A downward chevron in `color`, `w` by `h` pixels.
QImage drawChevron(int w, int h, QColor color);

}  // namespace tovi::ui
