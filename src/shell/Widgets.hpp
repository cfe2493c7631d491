#pragma once

// The building blocks every page of the main window is made of: labels in
// palette colours, cards, section headers, status dots, pills, pill buttons,
// switches, a spinner and link buttons. All painted by us with the window's
// own metrics (pixel sizes).

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "shell/Theme.hpp"

namespace qmz {

/// A UTF-8 text as a Qt string.
inline QString q(const std::string& text) { return QString::fromStdString(text); }

using ColorRole = QColor (*)();

/// A label whose text colour is a palette role (or a fixed colour), re-read
/// whenever it paints, so a light/dark switch needs no rebuild.
class ThemedLabel : public QLabel {
  Q_OBJECT
 public:
  ThemedLabel(const QFont& font, ColorRole role, QWidget* parent = nullptr);
  void setRole(ColorRole role);
  void setFixedColor(const QColor& color);
  /// Sets the text only when it changed (keeps a selection otherwise).
  void setTextIfChanged(const QString& text);
  void setLetterSpacing(double pixels);
  ColorRole role() const { return role_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  /// The colour the text is drawn in now.
  QColor textColor() const { return role_ != nullptr ? role_() : fixedColor_; }

 private:
  ColorRole role_;      // palette role, or null when fixedColor_ is used
  QColor fixedColor_;
};

/// One line of text that ends in "…" (or, with Qt::ElideMiddle, is cut in
/// the middle) when it does not fit. It would like its whole text's width
/// but makes do with a few characters', so a long text (a device's own
/// name, a host name) never widens what holds it; the whole text is its
/// tooltip while it is cut.
class ElidedLabel : public ThemedLabel {
  Q_OBJECT
 public:
  ElidedLabel(const QFont& font, ColorRole role, Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
  Qt::TextElideMode mode_;
};

/// A one-line value that is cut in the middle when it does not fit; it can
/// be selected, and copying copies the whole value.
class ElidedValueLabel : public ElidedLabel {
  Q_OBJECT
 public:
  ElidedValueLabel(const QFont& font, ColorRole role, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

/// A plain text that wraps within whatever width it is given: at word
/// boundaries, and inside a word too long for a line (an address, a path),
/// so it never needs more width than a few characters. For status messages,
/// whose length nobody controls.
class WrappingLabel : public ThemedLabel {
  Q_OBJECT
 public:
  WrappingLabel(const QFont& font, ColorRole role, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  /// Breaks the text into lines of at most `width`; returns their height.
  int layOut(QTextLayout& layout, int width) const;
};

/// Rounded rectangle (radius 8) in cardFill with a cardStroke outline; its
/// content is padded by 14.
class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* body_;
};

/// Upper-case caption: Inter 10 semibold, letter spacing 0.8, textLo.
class SectionHeader : public ThemedLabel {
  Q_OBJECT
 public:
  explicit SectionHeader(const QString& text = {}, QWidget* parent = nullptr);
};

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(int size, QWidget* parent = nullptr);
  void setRole(ColorRole role);
  ColorRole role() const { return role_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorRole role_ = nullptr;
};

/// Text in Inter 11 medium on a capsule.
class Pill : public QWidget {
  Q_OBJECT
 public:
  Pill(ColorRole fg, ColorRole bg, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  void setRoles(ColorRole fg, ColorRole bg);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  ColorRole fg_;
  ColorRole bg_;
};

/// A pill-shaped push button: primary (white on accent) or secondary
/// (textHi on pillBg with a cardStroke outline); 75 % opacity while held.
class PillButton : public QAbstractButton {
  Q_OBJECT
 public:
  PillButton(bool primary, QWidget* parent = nullptr);
  bool isPrimary() const { return primary_; }
  /// Shows a small spinner in front of the text.
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool primary_;
  bool busy_ = false;
  int spinnerAngle_ = 0;
  QTimer spinnerTimer_;  // advances the spinner while busy
};

/// A switch-style toggle.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 20}; }
  /// Sets the state without emitting toggled/clicked.
  void setCheckedQuietly(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// An indeterminate progress indicator.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int angle_ = 0;
  QTimer timer_;
};

/// Text-only button drawn like a hyperlink.
class LinkButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit LinkButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// A symbol of the program's set in a fixed square.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(std::string symbol, int size, ColorRole role, QWidget* parent = nullptr);
  void setSymbol(std::string symbol, ColorRole role);
  const std::string& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  ColorRole role_;
};

/// A plain-text label in the system font, its colour the window text at
/// `alpha`; for windows drawn in the system palette (update prompt, what's new).
QLabel* systemLabel(const QString& text, double pixels, FontWeight weight, double alpha);

/// A rounded rectangle (radius 8) in the base colour with a 1-pixel outline in
/// the window text at 15 %.
class OutlinedCard : public QFrame {
  Q_OBJECT
 public:
  explicit OutlinedCard(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// A top-level window that hides instead of closing: its close button ends
/// nothing.
class HidingWindow : public QWidget {
  Q_OBJECT
 public:
  explicit HidingWindow(QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* event) override;
};

/// A horizontal rule in cardStroke.
class Separator : public QWidget {
  Q_OBJECT
 public:
  explicit Separator(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

/// A frameless vertical scroll area as tall as its wrapped content needs,
/// scrolling once that is more than its window has room for.
class FittingScrollArea : public QScrollArea {
  Q_OBJECT
 public:
  explicit FittingScrollArea(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace qmz
