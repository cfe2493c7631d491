#include "shell/TabPage.hpp"

#include <QHBoxLayout>

#include "shell/HostAppL10n.hpp"

namespace qmz {

TabPage::TabPage(MainWindowModel& model, QWidget* parent) : QScrollArea(parent), model_(model) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* holder = new QWidget;
  holder->setMaximumWidth(539);
  column_ = new QVBoxLayout(holder);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  outer->addWidget(holder, 0, Qt::AlignTop);
  outer->addStretch(1);
  setWidget(content);
  // The page's own background is painted by the window root, so neither the
  // viewport nor the content fills one (setWidget turned that on). No style
  // sheet does this: one would pin the palette of every control below it,
  // and they would no longer follow a switch between light and dark.
  content->setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  // The page scrolls down, never sideways: the content is exactly as wide
  // as the page. Its texts wrap or end in "…" to fit; a minimum width it
  // would otherwise take from them would push its right edge, buttons and
  // all, out of the window.
  content->setMinimumWidth(1);
}

QHBoxLayout* TabPage::statusLine(StatusDot* dot, WrappingLabel* text) {
  auto* line = new QHBoxLayout;
  line->setSpacing(6);
  auto* dotColumn = new QVBoxLayout;
  const int lineHeight = QFontMetrics(text->font()).height();
  dotColumn->setContentsMargins(0, std::max((lineHeight - dot->height()) / 2, 0), 0, 0);
  dotColumn->addWidget(dot);
  dotColumn->addStretch(1);
  line->addLayout(dotColumn);
  line->addWidget(text, 1);
  return line;
}

ThemedLabel* TabPage::makeTitle() { return new ThemedLabel(interFont(20, FontWeight::semibold), Palette::textHi); }

QVBoxLayout* TabPage::addSection(int spacing) {
  auto* box = new QVBoxLayout;
  box->setSpacing(spacing);
  box->setContentsMargins(0, 0, 0, 0);
  column_->addLayout(box);
  return box;
}

RouteList::RouteList(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(6);
}

void RouteList::setRoutes(const std::vector<ConnectionSnapshot::Route>& routes) {
  if (built_ && routes == routes_) return;
  built_ = true;
  routes_ = routes;
  // The old lines leave the screen now and are deleted later (one may be in
  // its own context menu); left visible they would stay drawn, outside any
  // layout, until the event loop came round to deleting them.
  auto retire = [](QWidget* w) {
    if (w == nullptr) return;
    w->hide();
    w->deleteLater();
  };
  while (auto* item = layout_->takeAt(0)) {
    retire(item->widget());
    if (auto* l = item->layout()) {
      while (auto* inner = l->takeAt(0)) {
        retire(inner->widget());
        delete inner;
      }
    }
    delete item;
  }
  empty_ = nullptr;
  if (routes_.empty()) {
    empty_ = new ThemedLabel(interFont(12, FontWeight::regular), Palette::textDim);
    empty_->setObjectName(QStringLiteral("emptyRoutes"));
    empty_->setText(QString::fromStdString(L("main.connection.empty_routes")));
    layout_->addWidget(empty_);
    return;
  }
  for (const auto& route : routes_) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* label = new ThemedLabel(interFont(11, FontWeight::semibold), Palette::textMid);
    label->setText(QString::fromStdString(route.label));
    label->setFixedWidth(60);
    // A tailnet name can be long: cut in the middle, copied whole.
    auto* value = new ElidedValueLabel(monospaceFont(11), Palette::textHi);
    value->setObjectName(QStringLiteral("routeValue"));
    value->setFullText(QString::fromStdString(route.value));
    line->addWidget(label);
    line->addWidget(value, 1);
    layout_->addLayout(line);
  }
}

void RouteList::retranslate() {
  if (empty_) empty_->setText(QString::fromStdString(L("main.connection.empty_routes")));
}

}  // namespace qmz
