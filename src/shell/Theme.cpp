/*
 * Supplies the shell's colours, fonts and symbol images, and draws the tray icon. Each Palette
 * colour asks isDark on every call, so a colour reflects the palette or override in force at that
 * moment. symbolPixmap recolours a bundled SVG and rasterizes it. makeMenuBarImage takes that
 * glyph, adds a contrasting rim with withRim, and paints a status dot for non-neutral tones using
 * statusDotDiameter. Fonts are sized in whole pixels, and the Inter faces must be registered by
 * registerBundledFonts before interFont can resolve them.
 */
#include "shell/Theme.hpp"

#include <algorithm>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

// A file-wide override that outranks the application palette while it holds a value;
// setDarkOverride(std::nullopt) returns to following the palette.
std::optional<bool> darkOverride;

QColor rgb(int r, int g, int b) { return QColor(r, g, b); }
QColor grey(double level, double alpha) { return QColor::fromRgbF(level, level, level, alpha); }
QColor dyn(const QColor& light, const QColor& dark) { return Palette::isDark() ? dark : light; }

}  // namespace

namespace Palette {

bool isDark() {
  if (darkOverride) return *darkOverride;
  if (qApp == nullptr) return false;
  // Lightness runs 0 to 255, so a window colour of lightness 127 or less counts as dark.
  return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

void setDarkOverride(std::optional<bool> dark) { darkOverride = dark; }

QColor sidebarBg() { return dyn(rgb(244, 244, 245), rgb(30, 30, 30)); }
QColor detailBg() { return dyn(rgb(255, 255, 255), rgb(37, 37, 37)); }
QColor divider() { return dyn(grey(0, 0.10), grey(1, 0.10)); }
QColor textHi() { return dyn(grey(0, 0.92), grey(1, 1.0)); }
QColor textMid() { return dyn(grey(0, 0.70), grey(1, 0.80)); }
QColor textLo() { return dyn(grey(0, 0.55), grey(1, 0.60)); }
QColor textDim() { return dyn(grey(0, 0.38), grey(1, 0.40)); }
QColor cardFill() { return dyn(grey(0, 0.04), grey(1, 0.05)); }
QColor cardStroke() { return dyn(grey(0, 0.08), grey(1, 0.08)); }
QColor pillBg() { return dyn(grey(0, 0.06), grey(1, 0.08)); }
QColor subtleBg() { return dyn(grey(0, 0.03), grey(1, 0.04)); }
QColor accent() { return rgb(19, 128, 236); }
QColor green() { return rgb(16, 185, 129); }
QColor amber() { return rgb(245, 158, 11); }
QColor red() { return rgb(239, 68, 68); }

}  // namespace Palette

std::string_view interFaceName(FontWeight weight) {
  switch (weight) {
    case FontWeight::semibold:
    case FontWeight::bold:
    case FontWeight::heavy:
    case FontWeight::black:
      return "Inter-SemiBold";
    case FontWeight::medium:
      return "Inter-Medium";
    default:
      return "Inter-Regular";
  }
}

QFont interFont(double pixels, FontWeight weight) {
  QFont font(QStringLiteral("Inter"));
  auto face = interFaceName(weight);
  // The QFont weight is derived from the face name, so the requested weight always matches one of
  // the three bundled faces. The pixel size rounds half up: 12.5 becomes 13.
  font.setWeight(face == "Inter-SemiBold" ? QFont::DemiBold : face == "Inter-Medium" ? QFont::Medium : QFont::Normal);
  font.setPixelSize(static_cast<int>(pixels + 0.5));
  return font;
}

QFont monospaceFont(double pixels) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(static_cast<int>(pixels + 0.5));
  return font;
}

QFont systemFont(double pixels, FontWeight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(static_cast<int>(pixels + 0.5));
  // Weights below semibold keep the application font's own weight. Bold, heavy and black all map
  // to QFont::Bold.
  if (weight >= FontWeight::semibold) font.setWeight(weight == FontWeight::semibold ? QFont::DemiBold : QFont::Bold);
  return font;
}

bool registerBundledFonts() {
  bool any = false;
  for (const char* face : {"Inter-Regular", "Inter-Medium", "Inter-SemiBold"}) {
    auto path = ZiziZuvAppResources::resource(std::string("Fonts/") + face + ".otf");
    if (!path) continue;
    // A missing or unloadable face is skipped; the result is true once at least one face has
    // registered.
    if (QFontDatabase::addApplicationFont(QString::fromStdString(path->string())) >= 0) any = true;
  }
  return any;
}

QPixmap symbolPixmap(std::string_view name, const QColor& color, int pixels, qreal devicePixelRatio) {
  auto path = ZiziZuvAppResources::resource("Symbols/" + std::string(name) + ".svg");
  if (!path) return {};
  QFile file(QString::fromStdString(path->string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  // The hex form carries no alpha, so the colour's opacity is applied separately through the
  // painter below.
  svg.replace("currentColor", color.name(QColor::HexRgb).toUtf8());
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  // The bitmap is sized in device pixels, rounded, so 16 pixels at ratio 1.5 gives 24. Setting the
  // ratio afterwards makes it lay out at 16 logical pixels.
  const int device = static_cast<int>(pixels * devicePixelRatio + 0.5);
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter);
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

namespace {

/// `glyph` over a rim of `rim` colour `width` pixels wide around its shape.
QImage withRim(const QImage& glyph, const QColor& rim, int width) {
  QImage shape(glyph.size(), QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    QPainter painter(&shape);
    painter.drawImage(0, 0, glyph);
    // SourceIn keeps the glyph's alpha but replaces its colour, producing a solid silhouette in
    // the rim colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(shape.rect(), rim);
  }
  QImage out(glyph.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  for (int dy = -width; dy <= width; ++dy) {
    for (int dx = -width; dx <= width; ++dx) {
      // Stamps the silhouette at every offset inside a rough disc. For width 1 the bound is 2, so
      // all nine offsets, corners included, are used. For width 2 the bound is 6, which takes
      // (2,1) but drops (2,2). The glyph itself is drawn last, on top.
      if (dx * dx + dy * dy <= width * width + width) painter.drawImage(dx, dy, shape);
    }
  }
  painter.drawImage(0, 0, glyph);
  return out;
}

bool isLight(const QColor& color) { return color.lightness() >= 128; }

}  // namespace

QImage makeMenuBarImage(std::string_view symbolName, MenuBarTone tone, int pixels, const QColor& neutralColor) {
  // The panel behind a tray icon may be light or dark whatever our own
  // palette says: the glyph gets a rim of the opposite tone, so one of the
  // two always stands out.
  const QColor glyphColor = tone == MenuBarTone::neutral ? neutralColor : QColor(Qt::white);
  QImage glyph = symbolPixmap(symbolName, glyphColor, pixels).toImage();
  if (glyph.isNull()) return glyph;
  glyph = glyph.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QColor rim = isLight(glyphColor) ? QColor(20, 20, 20, 230) : QColor(255, 255, 255, 235);
  // Rim width scales with size: 22 pixels gives 1, 32 gives 2. A missing symbol has already
  // returned the null image above.
  QImage image = withRim(glyph, rim, std::max(1, pixels / 16));
  if (tone == MenuBarTone::neutral) return image;
  QColor dot = tone == MenuBarTone::positive ? Palette::green() : tone == MenuBarTone::warning ? Palette::amber()
                                                                                              : Palette::red();
  const int d = statusDotDiameter(image.width(), image.height());
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(dot);
  // The dot sits flush in the top-right corner and is painted over the rimmed glyph.
  painter.drawEllipse(QRectF(image.width() - d, 0, d, d));
  return image;
}

QImage trayImage(const MenuPresentation& presentation, int pixels) {
  // The neutral glyph colour is chosen from the program's palette at the moment of the call.
  const QColor neutral = Palette::isDark() ? QColor(Qt::white) : QColor(40, 40, 40);
  return makeMenuBarImage(presentation.symbolName, presentation.tone, pixels, neutral);
}

}  // namespace qmz
