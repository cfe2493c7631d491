/*
 * Builds and manages the window that shows the newest changelog entry. show either brings the
 * visible window forward, or builds a new one from source_, resets seen_ and watches it with an
 * event filter. The first activation of that window, or Continue, calls markLatestAsSeen once.
 * close hides and deletes the window without marking anything.
 */
#include "shell/WhatsNewWindow.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "shell/HostAppL10n.hpp"
#include "shell/Theme.hpp"
#include "shell/Widgets.hpp"

namespace qmz {
namespace {

// One item of the entry, wrapped beside a checkmark icon.
class FeatureCard : public OutlinedCard {
 public:
  explicit FeatureCard(const std::string& text) {
    setObjectName(QStringLiteral("feature"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    auto* icon = new QLabel;
    icon->setPixmap(symbolPixmap("checkmark.circle.fill", Palette::accent(), 20));
    icon->setFixedSize(20, 20);
    auto* body = systemLabel(q(text), 13, FontWeight::regular, 1.0);
    body->setWordWrap(true);
    row->addWidget(icon);
    row->addWidget(body, 1);
  }
};

}  // namespace

WhatsNewWindow& WhatsNewWindow::shared() {
  static WhatsNewWindow* window = new WhatsNewWindow;
  return *window;
}

QWidget* WhatsNewWindow::makeContent(QWidget* parent) {
  // Without a versions function, the window shows its empty state.
  std::vector<ChangelogVersion> versions = source_.versions ? source_.versions() : std::vector<ChangelogVersion>{};
  // A window of its own, but the window manager keeps it above its parent.
  auto* content = new HidingWindow(parent);
  // Qt::Window makes the parented widget a top-level window instead of a child drawn inside
  // inFrontOf. With a null parent it is an ordinary window.
  content->setWindowFlag(Qt::Window);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(24, 32, 24, 20);
  layout->setSpacing(0);
  auto* header = new QVBoxLayout;
  header->setSpacing(4);
  // Only the first version is shown, the newest by Source's order. With no versions, the heading
  // is a dash.
  auto* big = systemLabel(q(versions.empty() ? "\u2014" : versions.front().label), 36, FontWeight::bold, 1.0);
  big->setObjectName(QStringLiteral("label"));
  big->setAlignment(Qt::AlignHCenter);
  auto* product = systemLabel(QStringLiteral("Quillmere Host"), 13, FontWeight::regular, 0.7);
  product->setAlignment(Qt::AlignHCenter);
  header->addWidget(big);
  header->addWidget(product);
  layout->addLayout(header);
  layout->addSpacing(20);
  // The items scroll once there are more than the window has room for,
  // rather than being squeezed over each other.
  auto* scroll = new FittingScrollArea;
  auto* items = new QWidget;
  auto* stack = new QVBoxLayout(items);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(10);
  // An entry with no items gets the same localised empty title and body as having no entry at all.
  if (!versions.empty() && !versions.front().entries.empty()) {
    for (const auto& entry : versions.front().entries) stack->addWidget(new FeatureCard(entry));
  } else {
    auto* title = systemLabel(q(L("whatsnew.empty_title")), 16, FontWeight::semibold, 1.0);
    title->setObjectName(QStringLiteral("emptyTitle"));
    auto* body = systemLabel(q(L("whatsnew.empty_body")), 13, FontWeight::regular, 0.7);
    body->setWordWrap(true);
    stack->setSpacing(8);
    stack->addWidget(title);
    stack->addWidget(body);
  }
  stack->addStretch(1);
  scroll->setWidget(items);
  layout->addWidget(scroll);
  layout->addStretch(1);
  layout->addSpacing(16);
  continue_ = new QPushButton(q(L("whatsnew.continue_button")));
  continue_->setFixedHeight(36);
  continue_->setDefault(true);
  layout->addWidget(continue_);
  connect(continue_, &QPushButton::clicked, this, [this] { continueAction(); });
  // Return and Enter act like Continue.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), content);
    connect(shortcut, &QShortcut::activated, this, [this] { continueAction(); });
  }
  return content;
}

void WhatsNewWindow::show(QWidget* inFrontOf) {
  // A visible window is only retitled and brought forward; seen_ keeps its value.
  if (window_ && window_->isVisible()) {
    window_->setWindowTitle(q(L("whatsnew.title")));
    window_->raise();
    window_->activateWindow();
    return;
  }
  // A hidden window from before, for example one closed from its title bar, is discarded and
  // rebuilt, so the entries are read again.
  if (window_) window_->deleteLater();
  window_ = makeContent(inFrontOf);
  // seen_ is reset for each new window, so the newest entry is marked again each time a new window
  // is shown.
  seen_ = false;
  // The filter watches for WindowActivate, which marks the entry as seen.
  window_->installEventFilter(this);
  window_->setWindowTitle(q(L("whatsnew.title")));
  // The window is resizable, starting at 480×520 and centred on the primary screen by its half
  // size, 240 by 260.
  window_->resize(480, 520);
  window_->setMinimumSize(380, 400);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window_->move(screen->availableGeometry().center() - QPoint(240, 260));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

bool WhatsNewWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::WindowActivate) markSeen();
  // The filter only observes; it never consumes the event.
  return QObject::eventFilter(watched, event);
}

void WhatsNewWindow::markSeen() {
  // This allows at most one call to markLatestAsSeen per shown window.
  if (seen_) return;
  seen_ = true;
  if (source_.markLatestAsSeen) source_.markLatestAsSeen();
}

void WhatsNewWindow::continueAction() {
  // The entry is marked only when a window exists, and the window is then closed.
  if (window_) markSeen();
  close();
}

void WhatsNewWindow::close() {
  // window_ is cleared even when the QPointer has already become null.
  if (window_) {
    window_->hide();
    window_->deleteLater();
  }
  window_ = nullptr;
}

}  // namespace qmz
