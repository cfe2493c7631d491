/*
 * Builds and runs the single prompt that offers an available release. present discards any open
 * window without calling its completion, stores the new completion, and builds a fixed 460×420
 * window centred on the primary screen. The buttons and the Escape, Return and Enter shortcuts all
 * go through finish, which hides and deletes the window before calling the completion once.
 * Closing the window from its title bar only hides it, since the frame is a HidingWindow, so the
 * completion stays stored until the next present or finish.
 */
#include "shell/UpdatePromptWindow.hpp"

#include <algorithm>

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "shell/HostAppL10n.hpp"
#include "shell/Theme.hpp"
#include "shell/UpdateNotes.hpp"
#include "shell/Widgets.hpp"

namespace qmz {
namespace {

constexpr int kButtonTextInset = 14;  // space left and right of a button's title

/// Dragging its background moves it.
class PromptFrame : public HidingWindow {
 protected:
  // A left press that no child widget takes starts a window-system move. This needs the native
  // window handle, and without one the press is ignored.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && windowHandle() != nullptr) windowHandle()->startSystemMove();
  }
};

/// A 1-pixel line in the separator colour.
class SeparatorLine : public QWidget {
 protected:
  // The line is drawn in the palette's text colour at 15% opacity, so it follows light and dark
  // palettes.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.15);
    painter.fillRect(rect(), c);
  }
};

}  // namespace

// The prompt is created on first use and kept for the rest of the program, so every caller shares
// one window and one stored completion.
UpdatePromptWindow& UpdatePromptWindow::shared() {
  static UpdatePromptWindow* prompt = new UpdatePromptWindow;
  return *prompt;
}

// Builds the prompt's widget tree and stores the two buttons in later_ and install_. Widgets
// created without a parent become children of content once they are added to its layouts.
QWidget* UpdatePromptWindow::makeContent(const UpdateManifest::Release& release, const std::string& currentVersion,
                                         const std::string& notice) {
  auto* content = new PromptFrame;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(24, 28, 24, 20);
  layout->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* icon = new QLabel;
  icon->setPixmap(symbolPixmap("arrow.down.circle", Palette::accent(), 32));
  icon->setFixedSize(32, 32);
  header->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(systemLabel(q(L("update.available_title")), 17, FontWeight::bold, 1.0));
  texts->addWidget(systemLabel(q("Quillmere Host  v" + release.version), 13, FontWeight::regular, 0.7));
  // currentVersion is shown as given; the menu controller passes "?" when the running version was
  // unknown.
  texts->addWidget(systemLabel(q("Current: v" + currentVersion), 12, FontWeight::regular, 0.5));
  header->addLayout(texts, 1);
  layout->addLayout(header);
  // The notice section appears only for a non-empty notice, in red and wrapped to the window's
  // width.
  if (!notice.empty()) {
    layout->addSpacing(10);
    auto* noticeLabel = systemLabel(q(notice), 12, FontWeight::regular, 1.0);
    noticeLabel->setObjectName(QStringLiteral("notice"));
    noticeLabel->setTextFormat(Qt::PlainText);  // the reason is the swap's own text, not markup
    noticeLabel->setWordWrap(true);
    QPalette p = noticeLabel->palette();
    p.setColor(QPalette::WindowText, Palette::red());
    noticeLabel->setPalette(p);
    layout->addWidget(noticeLabel);
  }
  layout->addSpacing(16);
  auto* line = new SeparatorLine;
  line->setFixedHeight(1);
  layout->addWidget(line);
  layout->addSpacing(12);

  auto* notes = new QVBoxLayout;
  notes->setSpacing(8);
  notes->addWidget(systemLabel(QStringLiteral("RELEASE NOTES"), 11, FontWeight::semibold, 0.5));
  auto* card = new OutlinedCard;
  card->setObjectName(QStringLiteral("notes"));
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(12, 12, 12, 12);
  // The window keeps its size: notes longer than the room left scroll inside
  // the card rather than being squeezed over each other.
  auto* scroll = new FittingScrollArea;
  auto* rowsHolder = new QWidget;
  rowsHolder->setAutoFillBackground(false);
  auto* rows = new QVBoxLayout(rowsHolder);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  // Absent or blank notes still show one bullet, holding the localised no-notes text.
  auto lines = releaseNoteLines(release.notes);
  if (lines.empty()) lines.push_back(L("update.prompt.no_notes"));
  for (const auto& text : lines) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* bullet = new QLabel(QStringLiteral("\u2022"));
    bullet->setFont(systemFont(13, FontWeight::semibold));
    QPalette p = bullet->palette();
    p.setColor(QPalette::WindowText, Palette::accent());
    bullet->setPalette(p);
    // The bullet keeps its own width and stays at the top of an item that wraps over several
    // lines.
    bullet->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* item = systemLabel(q(text), 13, FontWeight::regular, 1.0);
    item->setObjectName(QStringLiteral("noteLine"));
    item->setWordWrap(true);
    item->setTextFormat(Qt::PlainText);
    item->setMaximumWidth(360);
    row->addWidget(bullet, 0, Qt::AlignTop);
    row->addWidget(item, 1);
    rows->addLayout(row);
  }
  // This stretch keeps a few rows at the top of the scroll area rather than spread over its
  // height.
  rows->addStretch(1);
  scroll->setWidget(rowsHolder);
  cardLayout->addWidget(scroll);
  notes->addWidget(card);
  layout->addLayout(notes);
  // This stretch takes the window's spare height, so the footer stays at the bottom.
  layout->addStretch(1);
  layout->addSpacing(16);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(10);
  footer->addStretch(1);
  later_ = new QPushButton(q(L("update.later_button")));
  install_ = new QPushButton(q(L("update.now_button")));
  // Update Now is the default button, in line with the Return and Enter shortcuts below.
  install_->setDefault(true);
  install_->setAutoDefault(true);
  // Both buttons are 32 px tall. A title 60 px wide gets at least 60 + 2×14 = 88 px, or the
  // style's size hint when that is wider.
  for (auto* b : {later_.data(), install_.data()}) {
    b->setFixedHeight(32);
    // Room around the title, as a standard push button has, whatever the
    // style gives (some leave a pixel or two) and in every language.
    b->setMinimumWidth(std::max(b->sizeHint().width(), b->fontMetrics().horizontalAdvance(b->text()) + 2 * kButtonTextInset));
  }
  footer->addWidget(later_);
  footer->addWidget(install_);
  layout->addLayout(footer);

  // Every answer, from a button or a shortcut, goes through finish, so the completion runs at most
  // once per prompt.
  connect(later_, &QPushButton::clicked, this, [this] { finish(Choice::later); });
  connect(install_, &QPushButton::clicked, this, [this] { finish(Choice::install); });
  // The shortcuts belong to content, so they act while this window is active and are deleted with
  // it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), content);
  connect(escape, &QShortcut::activated, this, [this] { finish(Choice::later); });
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* ret = new QShortcut(QKeySequence(key), content);
    connect(ret, &QShortcut::activated, this, [this] { finish(Choice::install); });
  }
  return content;
}

void UpdatePromptWindow::present(const UpdateManifest::Release& release, const std::string& currentVersion,
                                 const std::string& title, Completion completion, const std::string& notice) {
  // An open prompt is dropped without an answer. deleteLater defers the deletion to the event
  // loop, and window_ is cleared at once.
  if (window_) {
    window_->hide();
    window_->deleteLater();
    window_ = nullptr;
  }
  // The previous completion is replaced without being called.
  completion_ = std::move(completion);
  window_ = makeContent(release, currentVersion, notice);
  window_->setWindowTitle(q(title));
  // The window is fixed at 460×420. The offset 230, 210 is half that size, which centres the
  // window on the primary screen's available area.
  window_->setFixedSize(460, 420);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window_->move(screen->availableGeometry().center() - QPoint(230, 210));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void UpdatePromptWindow::finish(Choice choice) {
  // The completion is moved out and cleared before it runs. A completion that calls present again
  // therefore keeps its new completion, and a second finish calls nothing.
  Completion taken = std::move(completion_);
  completion_ = nullptr;
  // Without a window, for example after an earlier finish, only the stored completion runs, if
  // there is one.
  if (window_) {
    window_->hide();
    window_->deleteLater();
    window_ = nullptr;
  }
  if (taken) taken(choice);
}

}  // namespace qmz
