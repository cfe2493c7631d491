#include "shell/UpdatesTab.hpp"

#include <QHBoxLayout>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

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
  version_ = new ThemedLabel(interFont(22, FontWeight::semibold), Palette::textHi);
  build_ = new ThemedLabel(monospaceFont(11), Palette::textDim);
  card->body()->addWidget(version_);
  card->body()->addWidget(build_);
  versionSection->addWidget(card);
  auto* summaryLine = new QHBoxLayout;
  summaryLine->setSpacing(6);
  dot_ = new StatusDot(8);
  summary_ = new ThemedLabel(interFont(12, FontWeight::regular), Palette::textMid);
  summary_->setObjectName(QStringLiteral("summary"));
  summaryLine->addWidget(dot_);
  summaryLine->addWidget(summary_, 1);
  column()->addLayout(summaryLine);
  check_ = new PillButton(true);
  check_->setObjectName(QStringLiteral("check"));
  column()->addWidget(check_, 0, Qt::AlignLeft);
  connect(check_, &QAbstractButton::clicked, this, [this] { model_.checkForUpdates(); });
  connect(&model_, &MainWindowModel::updateInfoChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::refreshed, this, [this] { update(); });  // "checked 2 min ago" moves on
  retranslate();
}

void UpdatesTab::update() {
  const auto& info = model_.updateInfo();
  version_->setTextIfChanged(q("v" + info.currentVersion));
  build_->setTextIfChanged(q("Build " + info.build));
  auto [text, tone] = info.headerSummary(model_.now());
  dot_->setRole(toneColor(tone));
  summary_->setRole(toneColor(tone));
  summary_->setTextIfChanged(q(text));
  bool checking = info.state.kind == ShellUpdateState::Kind::checking;
  check_->setBusy(checking);
  check_->setEnabled(!checking);
}

void UpdatesTab::retranslate() {
  title_->setText(q(L("main.section.updates")));
  check_->setText(q(L("main.updates.check_button")));
  update();
}

}  // namespace qmz
