#pragma once

// Colours, fonts and symbols of the desktop program's windows.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <optional>
#include <string_view>

#include "shell/StatusPresentation.hpp"

namespace qmz {

/// The window colours; the paired ones follow the dark appearance. Main thread.
namespace Palette {
/// Dark when forced (tests, screenshots), else when the application palette's
/// window colour is dark.
bool isDark();
void setDarkOverride(std::optional<bool> dark);

QColor sidebarBg();
QColor detailBg();
QColor divider();
QColor textHi();
QColor textMid();
QColor textLo();
QColor textDim();
QColor cardFill();
QColor cardStroke();
QColor pillBg();
QColor subtleBg();
QColor accent();
QColor green();
QColor amber();
QColor red();
}  // namespace Palette

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

/// The Inter face named by the weight ("Inter-SemiBold" for semibold and
/// heavier, "Inter-Medium", else "Inter-Regular").
std::string_view interFaceName(FontWeight weight);
/// That face at `pixels` pixels.
QFont interFont(double pixels, FontWeight weight);
/// The system's monospaced face at `pixels`.
QFont monospaceFont(double pixels);
/// The system's face at `pixels`.
QFont systemFont(double pixels, FontWeight weight = FontWeight::regular);
/// Registers the bundled Inter faces with the font system; false when none
/// could be loaded (the system's default face stands in).
bool registerBundledFonts();

/// One of the program's own symbols ("qrcode", "iphone", …) drawn in
/// `color` in a square of `pixels` (device-independent); an empty pixmap for
/// an unknown name.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int pixels, qreal devicePixelRatio = 1.0);

/// The tray image: the symbol alone (in `neutralColor`) for a neutral tone,
/// else a white symbol with a dot of the tone's colour in the top-right
/// corner; the symbol has a thin rim of the opposite tone, so it shows on
/// light and dark panels alike.
QImage makeMenuBarImage(std::string_view symbolName, MenuBarTone tone, int pixels, const QColor& neutralColor);
/// The tray image of the presentation's symbol and tone, its neutral colour
/// following the program's palette (white when dark, near black otherwise).
QImage trayImage(const MenuPresentation& presentation, int pixels);

}  // namespace qmz
