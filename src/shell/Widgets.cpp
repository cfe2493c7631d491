/*
 * Implements the shell's themed widgets. They include labels that take their text colour from a
 * ColorRole when painted, an eliding label and a wrapping label with their own size hints, and
 * painted cards, dots, pills, buttons, switches, spinners and a scroll area. Most colours come
 * from ColorRole callables called while painting, so a theme change needs only a repaint. The size
 * hints of ElidedLabel, WrappingLabel and FittingScrollArea work together, so long texts either
 * elide or wrap while layouts still get a preferred size.
 */
#include "shell/Widgets.hpp"

#include "shell/HostAppL10n.hpp"

#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTextLayout>
#include <cmath>

namespace qmz {

ThemedLabel::ThemedLabel(const QFont& font, ColorRole role, QWidget* parent) : QLabel(parent), role_(role) {
  setFont(font);
  // Device names, host names and error texts come from outside: never markup.
  setTextFormat(Qt::PlainText);
}

// The repaint lets the new role take effect in the next paintEvent.
void ThemedLabel::setRole(ColorRole role) {
  role_ = role;
  update();
}

void ThemedLabel::setFixedColor(const QColor& color) {
  role_ = nullptr;
  fixedColor_ = color;
  update();
}

// Equal text skips setText, which would otherwise redo the label's layout and repaint it.
void ThemedLabel::setTextIfChanged(const QString& text) {
  if (this->text() != text) setText(text);
}

// Absolute spacing adds this many pixels between characters; section headers use 0.8.
void ThemedLabel::setLetterSpacing(double pixels) {
  QFont f = font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, pixels);
  setFont(f);
}

// The palette changes only when the wanted colour differs, because setPalette schedules a repaint
// and doing it on every paint would repaint again and again. Both WindowText and Text are set, so
// plain and selectable text get the same colour.
void ThemedLabel::paintEvent(QPaintEvent* event) {
  QColor wanted = textColor();
  if (palette().color(QPalette::WindowText) != wanted) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, wanted);
    p.setColor(QPalette::Text, wanted);
    setPalette(p);
  }
  QLabel::paintEvent(event);
}

ElidedLabel::ElidedLabel(const QFont& font, ColorRole role, Qt::TextElideMode mode, QWidget* parent)
    : ThemedLabel(font, role, parent), mode_(mode) {}

// The same text returns early. Otherwise the shown text is cut again, and the layout is told that
// the size hint changed.
void ElidedLabel::setFullText(const QString& text) {
  if (full_ == text) return;
  full_ = text;
  elide();
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  // From the whole text, not the cut one shown now: given room again, the
  // label grows back.
  const QMargins margins = contentsMargins();
  // A text 120 px wide with margins of 4 px on each side asks for 129 px. The height is QLabel's
  // minimum height.
  return {QFontMetrics(font()).horizontalAdvance(full_) + 1 + margins.left() + margins.right(),
          QLabel::minimumSizeHint().height()};
}

// The label can shrink down to one letter and an ellipsis, so a layout may narrow it that far.
QSize ElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  return {QFontMetrics(font()).horizontalAdvance(QStringLiteral("W\u2026")) + margins.left() + margins.right(),
          QLabel::minimumSizeHint().height()};
}

// The text is re-elided on every resize, because the shown text depends on the width.
void ElidedLabel::resizeEvent(QResizeEvent* event) {
  ThemedLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  // At least 1 px is passed, so a zero or negative content width never reaches elidedText. The
  // tooltip holds the full text only while the text is cut, and is empty otherwise.
  const QString shown = fontMetrics().elidedText(full_, mode_, std::max(contentsRect().width(), 1));
  setTextIfChanged(shown);
  const QString tip = shown == full_ ? QString() : full_;
  if (toolTip() != tip) setToolTip(tip);
}

// The text is cut in the middle, so both ends of a value stay visible. The Ignored horizontal
// policy lets the layout give the label any width, whatever its size hint.
ElidedValueLabel::ElidedValueLabel(const QFont& font, ColorRole role, QWidget* parent)
    : ElidedLabel(font, role, Qt::ElideMiddle, parent) {
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedValueLabel::keyPressEvent(QKeyEvent* event) {
  // When the text is cut, Copy takes the full value rather than the shown text. An uncut text goes
  // to the normal key handling.
  if (event->matches(QKeySequence::Copy) && text() != fullText()) {
    QGuiApplication::clipboard()->setText(fullText());
    return;
  }
  ThemedLabel::keyPressEvent(event);
}

void ElidedValueLabel::contextMenuEvent(QContextMenuEvent* event) {
  // Not a modal menu on the stack: the 2-second refresh may replace this
  // value's card while the menu is open, and the menu then goes with it.
  auto* menu = new QMenu(this);
  // WA_DeleteOnClose frees the menu once it closes. Because the menu is parented to the label, it
  // is also deleted along with the label.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The value is captured by copy, so Copy still gives the value the menu was opened for, even if
  // the text changes while the menu is open.
  const QString value = fullText();
  menu->addAction(QString::fromStdString(L("menu.copy")), menu,
                  [value] { QGuiApplication::clipboard()->setText(value); });
  menu->popup(event->globalPos());
}

// Height-for-width lets layouts ask heightForWidth once they know the width.
WrappingLabel::WrappingLabel(const QFont& font, ColorRole role, QWidget* parent) : ThemedLabel(font, role, parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Lays the text out at width and returns its height. Newlines become line separators so they break
// lines, and each line advances by the font's line spacing. The result is at least one font
// height, so an empty text keeps one line of room; three lines at a line spacing of 16 px give 48
// px.
int WrappingLabel::layOut(QTextLayout& layout, int width) const {
  QString text = this->text();
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  layout.setText(text);
  layout.setFont(font());
  QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const QFontMetrics metrics(font());
  qreal height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A width of at least 1 keeps the layout from ever getting a zero or negative width.
    line.setLineWidth(std::max(width, 1));
    line.setPosition(QPointF(0, height));
    height += metrics.lineSpacing();
  }
  layout.endLayout();
  return std::max(static_cast<int>(std::ceil(height)), metrics.height());
}

int WrappingLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  QTextLayout layout;
  // The margins are taken off the width before the layout and added to the height afterwards.
  return layOut(layout, width - margins.left() - margins.right()) + margins.top() + margins.bottom();
}

QSize WrappingLabel::sizeHint() const {
  // Its whole text on one line where there is room; the layout gives it
  // less and asks for the height at that width.
  const QMargins margins = contentsMargins();
  QTextLayout layout;
  // Laid out at QWIDGETSIZE_MAX, the text breaks only at its own newlines, so maximumWidth is the
  // widest of those lines.
  layOut(layout, QWIDGETSIZE_MAX);
  const int width = static_cast<int>(std::ceil(layout.maximumWidth())) + 1 + margins.left() + margins.right();
  // The height is the height at the preferred width, which includes the +1 and the margins.
  return {width, heightForWidth(width)};
}

// The minimum is three wide letters across and one line high, however long the text is.
QSize WrappingLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(QStringLiteral("WWW")) + margins.left() + margins.right(),
          metrics.height() + margins.top() + margins.bottom()};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
  const QRect area = contentsRect();
  QTextLayout layout;
  // The label paints its own layout instead of QLabel's, so the wrapping on screen matches
  // heightForWidth.
  layOut(layout, area.width());
  QPainter painter(this);
  painter.setPen(textColor());
  layout.draw(&painter, area.topLeft());
}

// The body layout belongs to the card, and callers add their content to it.
Card::Card(QWidget* parent) : QFrame(parent), body_(new QVBoxLayout(this)) {
  body_->setContentsMargins(14, 14, 14, 14);
  body_->setSpacing(6);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset places the 1 px antialiased border on whole pixels rather than blurring
  // it over two.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(Palette::cardStroke(), 1));
  painter.setBrush(Palette::cardFill());
  painter.drawRoundedRect(r, 8, 8);
}

SectionHeader::SectionHeader(const QString& text, QWidget* parent)
    : ThemedLabel(interFont(10, FontWeight::semibold), Palette::textLo, parent) {
  setLetterSpacing(0.8);
  setText(text);
}

StatusDot::StatusDot(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

// The dot repaints only when the role changes.
void StatusDot::setRole(ColorRole role) {
  if (role_ == role) return;
  role_ = role;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  // With no role, nothing is drawn.
  if (role_ == nullptr) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(role_());
  painter.drawEllipse(rect());
}

Pill::Pill(ColorRole fg, ColorRole bg, QWidget* parent) : QWidget(parent), fg_(fg), bg_(bg) {
  setFont(interFont(11, FontWeight::medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pill::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
}

void Pill::setRoles(ColorRole fg, ColorRole bg) {
  fg_ = fg;
  bg_ = bg;
  update();
}

QSize Pill::sizeHint() const {
  QFontMetrics fm(font());
  // The hint adds 8 px of padding on each side of the text and 3 px above and below it.
  return {fm.horizontalAdvance(text_) + 16, fm.height() + 6};
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(bg_());
  // A corner radius of half the height makes both ends fully round.
  painter.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
  painter.setPen(fg_());
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text_);
}

PillButton::PillButton(bool primary, QWidget* parent) : QAbstractButton(parent), primary_(primary) {
  setFont(interFont(12, FontWeight::medium));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The spinner turns 30 degrees every 80 ms, so a full turn takes 12 steps, 960 ms.
  spinnerTimer_.setInterval(80);
  connect(&spinnerTimer_, &QTimer::timeout, this, [this] {
    spinnerAngle_ = (spinnerAngle_ + 30) % 360;
    update();
  });
}

void PillButton::setBusy(bool busy) {
  // The timer runs only while busy. The size hint grows by 18 px for the spinner, hence
  // updateGeometry.
  if (busy_ == busy) return;
  busy_ = busy;
  if (busy) {
    spinnerTimer_.start();
  } else {
    spinnerTimer_.stop();
  }
  updateGeometry();
  update();
}

QSize PillButton::sizeHint() const {
  QFontMetrics fm(font());
  // The hint adds 14 px of padding on each side, plus 18 px for the spinner and its gap while
  // busy. A 60 px title gives 88 px, or 106 px while busy.
  int w = fm.horizontalAdvance(text()) + 28 + (busy_ ? 18 : 0);
  return {w, fm.height() + 14};
}

void PillButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The button draws at 75% opacity while pressed and at 50% while disabled.
  painter.setOpacity(isDown() ? 0.75 : (isEnabled() ? 1.0 : 0.5));
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(primary_ ? QPen(Qt::NoPen) : QPen(Palette::cardStroke(), 1));
  painter.setBrush(primary_ ? Palette::accent() : Palette::pillBg());
  painter.drawRoundedRect(r, 6, 6);
  QColor fg = primary_ ? QColor(Qt::white) : Palette::textHi();
  QRect content = rect().adjusted(14, 0, -14, 0);
  if (busy_) {
    QRectF spin(content.left(), (height() - 12) / 2.0, 12, 12);
    QPen pen(fg, 1.8);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt arc angles are in sixteenths of a degree and count counter-clockwise, so the negative
    // start turns the 270-degree arc clockwise as the angle grows.
    painter.drawArc(spin, -spinnerAngle_ * 16, 270 * 16);
    // The title is centred in the room left to the right of the spinner.
    content.setLeft(content.left() + 18);
  }
  painter.setPen(fg);
  painter.setFont(font());
  painter.drawText(content, Qt::AlignCenter, text());
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(36, 20);
}

void Switch::setCheckedQuietly(bool on) {
  // Signals are blocked for this change, so toggled and clicked handlers do not run for a state
  // set by code.
  QSignalBlocker block(this);
  setChecked(on);
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // When off, the track is pillBg darkened by factor 180 in a light palette and left unchanged
  // (factor 100) in a dark one.
  painter.setBrush(isChecked() ? Palette::accent() : Palette::pillBg().darker(Palette::isDark() ? 100 : 180));
  painter.drawRoundedRect(rect(), 10, 10);
  painter.setBrush(Qt::white);
  // The 16 px knob sits 2 px from the left when off, and at 36 − 18 = 18 px when on.
  QRectF knob(isChecked() ? width() - 18 : 2, 2, 16, 16);
  painter.drawEllipse(knob);
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

// The spinner animates only while it is shown.
void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(Palette::textMid(), 2);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
}

LinkButton::LinkButton(QWidget* parent) : QAbstractButton(parent) {
  setFont(interFont(11, FontWeight::regular));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
  QFontMetrics fm(font());
  return {fm.horizontalAdvance(text()) + 2, fm.height()};
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFont f = font();
  f.setUnderline(underMouse());
  painter.setFont(f);
  painter.setPen(isDown() ? Palette::accent().darker(130) : Palette::accent());
  // The text is right-aligned and underlined while the mouse is over the button.
  painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, text());
}

SymbolView::SymbolView(std::string symbol, int size, ColorRole role, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), role_(role) {
  setFixedSize(size, size);
}

void SymbolView::setSymbol(std::string symbol, ColorRole role) {
  // The same symbol and role cause no repaint.
  if (symbol_ == symbol && role_ == role) return;
  symbol_ = std::move(symbol);
  role_ = role;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, symbolPixmap(symbol_, role_(), width(), devicePixelRatioF()));
}

// The text colour is the palette's text colour at the given opacity; the secondary lines use 0.5,
// for example.
QLabel* systemLabel(const QString& text, double pixels, FontWeight weight, double alpha) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);  // versions, notes and entries come from outside
  label->setText(text);
  label->setFont(systemFont(pixels, weight));
  QPalette palette = label->palette();
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(alpha);
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

OutlinedCard::OutlinedCard(QWidget* parent) : QFrame(parent) {}

// The border is the text colour at 15% opacity and the fill is the palette's base colour, so the
// card follows the active palette.
void OutlinedCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor border = palette().color(QPalette::WindowText);
  border.setAlphaF(0.15);
  painter.setPen(QPen(border, 1));
  painter.setBrush(palette().color(QPalette::Base));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

HidingWindow::HidingWindow(QWidget* parent) : QWidget(parent) {}

void HidingWindow::closeEvent(QCloseEvent* event) {
  // Closing only hides the window, so it and its contents stay in place until their owner deletes
  // them.
  event->ignore();
  hide();
}

Separator::Separator(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Separator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Palette::cardStroke());
}

FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The backgrounds of the area and of its content widget are made transparent, so the card
  // beneath shows through.
  setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  viewport()->setAutoFillBackground(false);
}

QSize FittingScrollArea::sizeHint() const {
  QSize hint = QScrollArea::sizeHint();
  // The area prefers its content's height at the viewport's width, so it takes only the room the
  // content needs and scrolls beyond that. Until the viewport has a width, QScrollArea's own hint
  // is used.
  if (widget() != nullptr && viewport()->width() > 0) hint.setHeight(widget()->heightForWidth(viewport()->width()));
  return hint;
}

void FittingScrollArea::resizeEvent(QResizeEvent* event) {
  // The widths are compared before the base handler runs. A change in height alone leaves the hint
  // as it is.
  const bool widthChanged = event->size().width() != event->oldSize().width();
  QScrollArea::resizeEvent(event);
  if (widthChanged) updateGeometry();  // the wrapped height follows the width
}

}  // namespace qmz
