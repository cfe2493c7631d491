/*
 * Shows the host's connection state, its host line, its routes and whether screen recording and
 * accessibility are granted, all read from the shared MainWindowModel. The constructor builds
 * three sections: a header, a routes card and a permissions card. It then ties the model's
 * connection and permission signals to update(), which restyles every widget from the model's
 * current snapshot. retranslate() sets the fixed titles and ends in update(), so the status and
 * permission texts also follow the language.
 */
#include "shell/ConnectionTab.hpp"

#include <QHBoxLayout>

#include "shell/HostAppL10n.hpp"

namespace qmz {

ConnectionTab::ConnectionTab(MainWindowModel& model, QWidget* parent) : TabPage(model, parent) {
  auto* header = addSection(6);
  title_ = makeTitle();
  header->addWidget(title_);
  dot_ = new StatusDot(8);
  status_ = new WrappingLabel(interFont(12, FontWeight::regular), Palette::textMid);
  status_->setObjectName(QStringLiteral("status"));
  header->addLayout(statusLine(dot_, status_));
  hostLine_ = new ElidedLabel(interFont(11, FontWeight::regular), Palette::textDim);
  header->addWidget(hostLine_);

  auto* routesSection = addSection(8);
  routesSection->addWidget(new SectionHeader(QStringLiteral("ROUTES")));
  auto* routesCard = new Card;
  routes_ = new RouteList;
  routesCard->body()->addWidget(routes_);
  routesSection->addWidget(routesCard);

  auto* permSection = addSection(8);
  permSection->addWidget(new SectionHeader(QStringLiteral("PERMISSIONS")));
  auto* permCard = new Card;
  // Both permission rows are built alike and start red with a cross; update() then sets the real
  // state of each.
  for (Bullet* b : {&screen_, &a11y_}) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    b->symbol = new SymbolView("xmark.circle.fill", 14, Palette::red);
    b->title = new ThemedLabel(interFont(12, FontWeight::regular), Palette::textHi);
    b->state = new ThemedLabel(interFont(11, FontWeight::regular), Palette::red);
    line->addWidget(b->symbol);
    line->addWidget(b->title);
    line->addStretch(1);
    line->addWidget(b->state);
    permCard->body()->addLayout(line);
  }
  permSection->addWidget(permCard);

  // Either signal redraws the whole tab, not just the part that changed.
  connect(&model_, &MainWindowModel::connectionChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::permissionsChanged, this, [this] { update(); });
  // Because retranslate() ends in update(), the tab is filled from the model once here, before any
  // signal arrives.
  retranslate();
}

QString ConnectionTab::statusText() const {
  using Kind = ConnectionSnapshot::Kind;
  const auto& status = model_.connection().status;
  switch (status.kind) {
    case Kind::boot: return q(L("main.connection.status.starting"));
    case Kind::notConnected: return q(L("main.connection.status.not_connected"));
    case Kind::connected: return q(L("main.connection.status.connected"));
    case Kind::negotiating: return q(L("main.connection.status.negotiating"));
    case Kind::recovering: return q(L("main.connection.status.recovering"));
    // Only the error kind carries a message, and it is put into the localized pattern.
    case Kind::error: return q(HostAppL10n::format("main.connection.status.error_fmt", {status.message}));
  }
  // Reached only when the kind holds a value outside the listed cases.
  return {};
}

ColorRole ConnectionTab::statusColor() const {
  using Kind = ConnectionSnapshot::Kind;
  switch (model_.connection().status.kind) {
    case Kind::connected: return Palette::green;
    case Kind::negotiating:
    case Kind::recovering: return Palette::amber;
    case Kind::error: return Palette::red;
    // This covers boot and notConnected, which both stay dim.
    default: return Palette::textDim;
  }
}

void ConnectionTab::update() {
  ColorRole color = statusColor();
  dot_->setRole(color);
  // The text dims only when the dot does; otherwise it stays textMid. For example, connected gives
  // a green dot with textMid text, while notConnected makes both textDim.
  status_->setRole(color == Palette::textDim ? Palette::textDim : Palette::textMid);
  status_->setTextIfChanged(statusText());
  hostLine_->setFullText(q(model_.connection().hostLine));
  routes_->setRoutes(model_.connection().routes);
  // Sets the symbol, its colour and the short state text of a row together, so they never
  // disagree.
  auto apply = [](Bullet& b, bool granted) {
    b.symbol->setSymbol(granted ? "checkmark.circle.fill" : "xmark.circle.fill", granted ? Palette::green : Palette::red);
    b.state->setRole(granted ? Palette::green : Palette::red);
    b.state->setTextIfChanged(q(L(granted ? "main.permissions.granted_short" : "main.permissions.not_granted_short")));
  };
  apply(screen_, model_.permissions().screenRecording);
  apply(a11y_, model_.permissions().accessibility);
}

void ConnectionTab::retranslate() {
  title_->setText(q(L("main.section.connection")));
  screen_.title->setText(q(L("main.permissions.screen.title")));
  a11y_.title->setText(q(L("main.permissions.a11y.title")));
  routes_->retranslate();
  update();
}

}  // namespace qmz
