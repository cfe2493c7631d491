#include "shell/MainWindow.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

#include "shell/ConnectionTab.hpp"
#include "shell/DevicesTab.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/PairingTab.hpp"
#include "shell/PermissionsTab.hpp"
#include "shell/SettingsTab.hpp"
#include "shell/UpdatesTab.hpp"

namespace qmz {
namespace {

std::string_view tabSymbol(MainWindowTab tab) {
  switch (tab) {
    case MainWindowTab::connection: return "antenna.radiowaves.left.and.right";
    case MainWindowTab::pairing: return "qrcode";
    case MainWindowTab::devices: return "iphone";
    case MainWindowTab::updates: return "arrow.down.circle";
    case MainWindowTab::permissions: return "shield";
    case MainWindowTab::settings: return "gearshape";
  }
  return "qrcode";
}

/// Makes sure the window manager maps `window` as a normal window the next
/// time it is shown. The toolkit writes "start iconic" into the window's
/// WM_HINTS when it minimises the window, and leaves it there when the window
/// manager restores the window later (a taskbar click): a window hidden
/// since would then come back minimised. Only on X; elsewhere nothing to do.
void clearIconicStartHint(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr || window->windowHandle() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  // WM_HINTS holds 9 words: flags, input, initial_state, … The state counts
  // when flags has StateHint (1 << 1); NormalState is 1.
  constexpr std::uint32_t kStateHint = 1u << 1;
  constexpr std::uint32_t kNormalState = 1;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
  if (reply == nullptr) return;
  std::array<std::uint32_t, 9> hints{};
  const int length = reply->format == 32 ? xcb_get_property_value_length(reply) : 0;
  const auto words = static_cast<std::uint32_t>(std::min<int>(length, sizeof hints) / 4);
  if (words >= 3) std::memcpy(hints.data(), xcb_get_property_value(reply), words * 4);
  std::free(reply);
  if (words < 3 || (hints[0] & kStateHint) == 0 || hints[2] == kNormalState) return;
  hints[2] = kNormalState;
  // On the toolkit's own connection, so the change reaches the server before
  // the window's map request.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, words,
                      hints.data());
  xcb_flush(connection);
}

/// The main window's top level: hides instead of closing.
class MainWindowFrame : public HidingWindow {
 public:
  MainWindowFrame() { setAttribute(Qt::WA_DeleteOnClose, false); }

  /// Centres the window, frame included, on the primary screen's free area.
  /// The window manager adds its frame only after the window is mapped, so
  /// the window is placed once now (by what is known of the frame: nothing
  /// before the first showing) and once more when it is first shown as a
  /// normal window with its frame: a window that only ever waited minimised
  /// (no tray yet) was placed on a screen the user has not seen.
  void centre() {
    centrePending_ = true;
    placeCentred();
  }

 protected:
  bool event(QEvent* event) override {
    const bool handled = HidingWindow::event(event);
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::WindowStateChange:
        if (!isVisible() || isMinimized()) break;
        if (centrePending_ && windowHandle() != nullptr && !windowHandle()->frameMargins().isNull()) {
          centrePending_ = false;
          placeCentred();
        }
        shownNormal_ = true;
        break;
      case QEvent::Hide:
        if (shownNormal_) centrePending_ = false;  // the user's placement stands from now on
        break;
      default:
        break;
    }
    return handled;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::sidebarBg());
  }

  void closeEvent(QCloseEvent* event) override {
    if (MainWindowController::shared().closeHides()) {
      HidingWindow::closeEvent(event);
      return;
    }
    // Hidden, it could not be found again: it stays on the taskbar.
    event->ignore();
    showMinimized();
  }

 private:
  void placeCentred() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize outer = frameGeometry().size();
    move(area.left() + (area.width() - outer.width()) / 2, area.top() + (area.height() - outer.height()) / 2);
  }

  bool centrePending_ = false;  // placed before the window manager's frame was known
  bool shownNormal_ = false;    // the user has seen it other than minimised
};

/// Shown while no model is attached.
class LoadingPlaceholder : public QWidget {
 public:
  LoadingPlaceholder() {
    auto* layout = new QVBoxLayout(this);
    auto* label = new ThemedLabel(interFont(13, FontWeight::regular), Palette::textMid);
    label->setText(QString::fromStdString(L("main.app.loading")));
    layout->addWidget(label, 0, Qt::AlignCenter);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::detailBg());
  }
};

}  // namespace

SidebarRow::SidebarRow(MainWindowTab tab, QWidget* parent) : QAbstractButton(parent), tab_(tab) {
  setFixedHeight(30);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SidebarRow::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void SidebarRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (selected_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::accent());
    painter.drawRoundedRect(rect(), 6, 6);
  }
  QColor fg = selected_ ? QColor(Qt::white) : Palette::textMid();
  painter.drawPixmap(10, (height() - 16) / 2, symbolPixmap(tabSymbol(tab_), fg, 16, devicePixelRatioF()));
  painter.setPen(fg);
  painter.setFont(interFont(13, selected_ ? FontWeight::medium : FontWeight::regular));
  painter.drawText(rect().adjusted(10 + 16 + 8, 0, -10, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

MainWindowRoot::MainWindowRoot(MainWindowModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* sidebar = new QWidget;
  sidebar->setFixedWidth(200);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(12, 36, 12, 0);
  side->setSpacing(2);
  for (auto tab : kAllMainWindowTabs) {
    auto* r = new SidebarRow(tab);
    r->setObjectName(QStringLiteral("tab%1").arg(static_cast<int>(tab)));
    rows_[static_cast<int>(tab)] = r;
    connect(r, &QAbstractButton::clicked, this, [this, tab] { model_.setSelectedTab(tab); });
    side->addWidget(r);
  }
  side->addStretch(1);
  layout->addWidget(sidebar);
  auto* divider = new QWidget;
  divider->setObjectName(QStringLiteral("divider"));
  divider->setFixedWidth(1);
  layout->addWidget(divider);
  stack_ = new QStackedWidget;
  pages_[0] = new ConnectionTab(model_);
  pages_[1] = new PairingTab(model_);
  pages_[2] = new DevicesTab(model_);
  pages_[3] = new UpdatesTab(model_);
  pages_[4] = new PermissionsTab(model_);
  pages_[5] = new SettingsTab(model_);
  for (auto* p : pages_) stack_->addWidget(p);
  layout->addWidget(stack_, 1);
  connect(&model_, &MainWindowModel::selectedTabChanged, this, [this] { selectPage(); });
  QPointer<MainWindowRoot> self(this);
  languageObserver_ = HostAppL10n::addLanguageObserver([self] {
    if (self) self->retranslate();
  });
  retranslate();
  selectPage();
}

MainWindowRoot::~MainWindowRoot() { HostAppL10n::removeLanguageObserver(languageObserver_); }

void MainWindowRoot::retranslate() {
  for (auto* r : rows_) r->setText(QString::fromStdString(title(r->tab())));
  for (auto* p : pages_) p->retranslate();
  if (window() != nullptr && window() != this) window()->setWindowTitle(QStringLiteral("Quillmere"));
}

void MainWindowRoot::selectPage() {
  int index = static_cast<int>(model_.selectedTab());
  for (auto* r : rows_) r->setSelected(r->tab() == model_.selectedTab());
  stack_->setCurrentIndex(index);
}

void MainWindowRoot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_.refresh();
}

void MainWindowRoot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(QRect(0, 0, 200, height()), Palette::sidebarBg());
  painter.fillRect(QRect(200, 0, 1, height()), Palette::detailBg());
  painter.fillRect(QRect(200, 0, 1, height()), Palette::divider());
  painter.fillRect(QRect(201, 0, width() - 201, height()), Palette::detailBg());
}

MainWindowController& MainWindowController::shared() {
  static MainWindowController* controller = new MainWindowController;
  return *controller;
}

void MainWindowController::attach(MainWindowModel* model) {
  model_ = model;
  if (window_) setContent();
}

void MainWindowController::setContent() {
  auto* layout = window_->layout();
  while (auto* item = layout->takeAt(0)) {
    if (auto* old = item->widget()) {
      old->hide();  // not drawn under the new content until it is deleted
      old->deleteLater();
    }
    delete item;
  }
  // The content keeps its size; the menu bar comes on top of it.
  QWidget* content = nullptr;
  if (model_) {
    root_ = new MainWindowRoot(*model_);
    content = root_;
  } else {
    content = new LoadingPlaceholder;
  }
  content->setFixedSize(740, 520);
  layout->addWidget(content);
}

void MainWindowController::show(std::optional<MainWindowTab> tab) {
  if (tab && model_) model_->setSelectedTab(*tab);
  if (window_ && window_->isVisible()) {
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->raise();
    window_->activateWindow();
    return;
  }
  if (window_) {
    // Hidden: whatever happened to it before, it comes back as a normal
    // window, never straight into a minimised state.
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    clearIconicStartHint(window_);
  } else {
    create();
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void MainWindowController::showMinimized() {
  if (!window_) create();
  window_->showMinimized();
}

void MainWindowController::create() {
  auto* frame = new MainWindowFrame;
  window_ = frame;
  window_->setWindowTitle(QStringLiteral("Quillmere"));
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The window is as large as its content and menu bar, and no larger.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Always the window's own bar: a bar exported to a desktop-wide menu
  // would leave nothing to see on desktops without one.
  menuBar_ = new QMenuBar(window_);
  menuBar_->setNativeMenuBar(false);
  if (applicationMenu_) menuBar_->addMenu(applicationMenu_);
  layout->setMenuBar(menuBar_);
  setContent();
  window_->adjustSize();
  frame->centre();
}

void MainWindowController::setApplicationMenu(QMenu* menu) {
  if (menuBar_ && applicationMenu_) menuBar_->removeAction(applicationMenu_->menuAction());
  applicationMenu_ = menu;
  if (menuBar_ && menu != nullptr) menuBar_->addMenu(menu);
}

void MainWindowController::reset() {
  delete window_.data();
  window_ = nullptr;
  root_ = nullptr;
  model_ = nullptr;
  menuBar_ = nullptr;
  applicationMenu_ = nullptr;
  closeHides_ = nullptr;
}

}  // namespace qmz
