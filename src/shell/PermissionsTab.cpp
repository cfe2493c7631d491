/*
 * Builds the permissions page: two cards made from one template, for screen recording and for
 * accessibility, and a network card showing the listening port. update() restyles each card from
 * model_.permissions() and rewrites the port line. It runs on permissionsChanged and
 * lanPortChanged, and at the end of retranslate. Showing the tab asks the model to re-check the
 * permissions, and the model's change signal then drives update().
 */
#include "shell/PermissionsTab.hpp"

#include <QHBoxLayout>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

// Pill takes its colours as functions, like Palette::red, so the fixed white is wrapped in one.
QColor white() { return Qt::white; }

}  // namespace

// Builds a card in the not-granted look: amber warning symbol and red pill. update() replaces that
// look once the real state is known. The caller places the card.
PermissionsTab::PermissionCard PermissionsTab::makeCard() {
  // Value-initialised, so every pointer starts null before it is filled in.
  PermissionCard c{};
  c.card = new Card;
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  c.symbol = new SymbolView("exclamationmark.shield.fill", 18, Palette::amber);
  // Top-aligned, so the symbol stays level with the title when the body wraps.
  row->addWidget(c.symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  c.title = new ThemedLabel(interFont(13, FontWeight::medium), Palette::textHi);
  c.body = new ThemedLabel(interFont(11, FontWeight::regular), Palette::textDim);
  c.body->setWordWrap(true);
  texts->addWidget(c.title);
  texts->addWidget(c.body);
  // Stretch 1 gives the texts all free width, pushing the pill and link column to the right edge.
  row->addLayout(texts, 1);
  auto* side = new QVBoxLayout;
  side->setSpacing(6);
  c.pill = new Pill(white, Palette::red);
  c.open = new LinkButton;
  side->addWidget(c.pill, 0, Qt::AlignRight);
  side->addWidget(c.open, 0, Qt::AlignRight);
  // The trailing stretch keeps the pill and link at the top when the body makes the card taller.
  side->addStretch(1);
  row->addLayout(side);
  c.card->body()->addLayout(row);
  return c;
}

PermissionsTab::PermissionsTab(MainWindowModel& model, QWidget* parent) : TabPage(model, parent) {
  title_ = makeTitle();
  column()->addWidget(title_);
  screen_ = makeCard();
  screen_.card->setObjectName(QStringLiteral("screenCard"));
  a11y_ = makeCard();
  a11y_.card->setObjectName(QStringLiteral("a11yCard"));
  column()->addWidget(screen_.card);
  column()->addWidget(a11y_.card);
  auto* network = new Card;
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new SymbolView("network", 16, Palette::textMid));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  networkTitle_ = new ThemedLabel(interFont(13, FontWeight::medium), Palette::textHi);
  networkLine_ = new ThemedLabel(interFont(11, FontWeight::regular), Palette::textDim);
  networkLine_->setObjectName(QStringLiteral("listening"));
  texts->addWidget(networkTitle_);
  texts->addWidget(networkLine_);
  row->addLayout(texts, 1);
  network->body()->addLayout(row);
  column()->addWidget(network);

  connect(screen_.open, &QAbstractButton::clicked, this, [this] { model_.openScreenRecordingSettings(); });
  connect(a11y_.open, &QAbstractButton::clicked, this, [this] { model_.openAccessibilitySettings(); });
  connect(&model_, &MainWindowModel::permissionsChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::lanPortChanged, this, [this] { update(); });
  retranslate();
}

void PermissionsTab::showEvent(QShowEvent* event) {
  TabPage::showEvent(event);
  model_.refreshPermissions();
}

void PermissionsTab::update() {
  // Granted gives a green check, a green pill and no link. Missing gives an amber warning, a red
  // pill and the settings link.
  auto apply = [](PermissionCard& c, bool granted) {
    c.symbol->setSymbol(granted ? "checkmark.shield.fill" : "exclamationmark.shield.fill",
                        granted ? Palette::green : Palette::amber);
    c.pill->setRoles(white, granted ? Palette::green : Palette::red);
    c.pill->setText(q(L(granted ? "main.permissions.granted_short" : "main.permissions.not_granted_short")));
    c.open->setVisible(!granted);
  };
  apply(screen_, model_.permissions().screenRecording);
  apply(a11y_, model_.permissions().accessibility);
  // The port goes in as a long long format argument. setTextIfChanged leaves the label alone when
  // the port has not changed.
  networkLine_->setTextIfChanged(
      q(HostAppL10n::format("main.permissions.network.listening_fmt", {static_cast<long long>(model_.lanPort())})));
}

void PermissionsTab::retranslate() {
  title_->setText(q(L("main.section.permissions")));
  screen_.title->setText(q(L("main.permissions.screen.title")));
  screen_.body->setText(q(L("main.permissions.screen.body")));
  a11y_.title->setText(q(L("main.permissions.a11y.title")));
  a11y_.body->setText(q(L("main.permissions.a11y.body")));
  for (auto* c : {&screen_, &a11y_}) c->open->setText(q(L("main.permissions.open")));
  networkTitle_->setText(q(L("main.permissions.network.title")));
  // The pill texts are localised inside update(), so this call is what switches them to a new
  // language.
  update();
}

}  // namespace qmz
