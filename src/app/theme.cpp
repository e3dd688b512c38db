#include "app/theme.h"

#include <QPalette>
#include <cmath>

namespace {

// The system colour of an active title bar, which the window takes as its background.
constexpr QRgb kActiveCaption = 0x99B4D1;
// The same hue at a fifth of the lightness, for dark palettes.
constexpr QRgb kDarkActiveCaption = 0x1F3247;

double channel(int value)
{
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &color)
{
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.red()) + 0.7152 * channel(rgb.green())
        + 0.0722 * channel(rgb.blue());
}

} // namespace

double ContrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

bool IsDarkPalette(const QPalette &palette)
{
    return luminance(palette.color(QPalette::Window))
        < luminance(palette.color(QPalette::WindowText));
}

QColor WindowBackground(const QPalette &desktop)
{
    if (!IsDarkPalette(desktop))
        return QColor(kActiveCaption);
    const QColor dark(kDarkActiveCaption);
    // Captions are drawn in the window text colour, group titles in the text colour.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
        if (ContrastRatio(desktop.color(role), dark) < kMinimumContrast)
            return desktop.color(QPalette::Window);
    }
    return dark;
}
