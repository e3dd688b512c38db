#pragma once

#include <QColor>

class QPalette;

// The window's own colours under the desktop's palette. Under a light palette the window is
// the light blue of an active title bar, as it always was. Under a dark one (window darker
// than its text) the desktop's text is light, so the window takes a dark blue in its place;
// should the desktop's text not stand out enough from that either, the desktop's own window
// colour, which its text was made for.

// Contrast ratio of two colours, 1 to 21, from their relative luminance (sRGB).
double ContrastRatio(const QColor &a, const QColor &b);

// Whether the palette's window is darker than its text.
bool IsDarkPalette(const QPalette &palette);

// The window's background under the given desktop palette.
QColor WindowBackground(const QPalette &desktop);

// The least contrast a caption needs against what is behind it.
constexpr double kMinimumContrast = 4.5;
