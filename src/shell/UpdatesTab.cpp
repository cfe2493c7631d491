/*
 * Lays out the updates page and redraws it from the model. The constructor builds the widgets and
 * calls retranslate, which sets the texts and then calls update. update runs again on every
 * updateInfoChanged and refreshed signal, so the relative time in the summary moves on with each
 * refresh.
 */
#include "shell/UpdatesTab.hpp"

#include <QHBoxLayout>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

// Maps a summary tone to its colour role. Neutral, and any value not listed, falls back to
// textMid.
ColorRole toneColor(StatusTone tone) {
  switch (tone) {
    case StatusTone::positive: return Palette::green;
    case StatusTone::warning: return Palette::amber;
    case StatusTone::critical: return Palette::red;
    case StatusTone::neutral: break;
  }
  return Palette::textMid;
}

}  // namespace

UpdatesTab::UpdatesTab(MainWindowModel& model, QWidget* parent) : TabPage(model, parent) {
  title_ = makeTitle();
  column()->addWidget(title_);
  auto* versionSection = addSection(8);
  versionSection->addWidget(new SectionHeader(QStringLiteral("CURRENT VERSION")));
  auto* card = new Card;
  version_ = new ElidedLabel(interFont(22, FontWeight::semibold), Palette::textHi);
  build_ = new ElidedLabel(monospaceFont(11), Palette::textDim);
  card->body()->addWidget(version_);
  card->body()->addWidget(build_);
  versionSection->addWidget(card);
  dot_ = new StatusDot(8);
  summary_ = new WrappingLabel(interFont(12, FontWeight::regular), Palette::textMid);
  summary_->setObjectName(QStringLiteral("summary"));
  column()->addLayout(statusLine(dot_, summary_));
  check_ = new PillButton(true);
  check_->setObjectName(QStringLiteral("check"));
  column()->addWidget(check_, 0, Qt::AlignLeft);
  // The click goes to the model, not directly to the updater.
  connect(check_, &QAbstractButton::clicked, this, [this] { model_.checkForUpdates(); });
  connect(&model_, &MainWindowModel::updateInfoChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::refreshed, this, [this] { update(); });  // "checked 2 min ago" moves on
  retranslate();
}

void UpdatesTab::update() {
  const auto& info = model_.updateInfo();
  // The version and build labels cut long texts to the card's width and show the whole text in a
  // tooltip.
  version_->setFullText(q("v" + info.currentVersion));
  build_->setFullText(q("Build " + info.build));
  // Without an updater no check can run: the summary says why and the
  // button is off, so a click is never silently lost.
  auto [text, tone] = model_.hasUpdater() ? info.headerSummary(model_.now())
                                          : std::pair{L("main.updates.status.unavailable"), StatusTone::neutral};
  dot_->setRole(toneColor(tone));
  summary_->setRole(toneColor(tone));
  summary_->setTextIfChanged(q(text));
  // While a check runs, the button shows its spinner and is disabled, so this page cannot start a
  // second check.
  bool checking = info.state.kind == ShellUpdateState::Kind::checking;
  check_->setBusy(checking);
  check_->setEnabled(!checking && model_.hasUpdater());
}

void UpdatesTab::retranslate() {
  title_->setText(q(L("main.section.updates")));
  check_->setText(q(L("main.updates.check_button")));
  update();
}

}  // namespace qmz
