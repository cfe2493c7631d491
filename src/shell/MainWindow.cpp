#include "shell/MainWindow.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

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

/// The main window's top level: hides instead of closing.
class MainWindowFrame : public HidingWindow {
 public:
  MainWindowFrame() { setAttribute(Qt::WA_DeleteOnClose, false); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::sidebarBg());
  }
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
  if (model_) {
    root_ = new MainWindowRoot(*model_);
    layout->addWidget(root_);
  } else {
    layout->addWidget(new LoadingPlaceholder);
  }
}

void MainWindowController::show(std::optional<MainWindowTab> tab) {
  if (tab && model_) model_->setSelectedTab(*tab);
  if (window_ && window_->isVisible()) {
    window_->raise();
    window_->activateWindow();
    return;
  }
  if (!window_) {
    window_ = new MainWindowFrame;
    window_->setWindowTitle(QStringLiteral("Quillmere"));
    window_->setFixedSize(740, 520);
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    for (auto& action : actions_) {
      if (action) window_->addAction(action);
    }
    setContent();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      window_->move(area.center() - QPoint(370, 260));
    }
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void MainWindowController::addWindowAction(QAction* action) {
  actions_.emplace_back(action);
  if (window_) window_->addAction(action);
}

void MainWindowController::reset() {
  delete window_.data();
  window_ = nullptr;
  root_ = nullptr;
  model_ = nullptr;
  actions_.clear();
}

}  // namespace qmz
