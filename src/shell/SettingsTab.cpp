/*
 * Builds the settings page as three sections of cards: general switches and the language picker,
 * the connection port, and the about rows. It binds all of them to MainWindowModel. User actions
 * go to model setters. Model change signals and retranslate call update(), which copies model
 * state back into the controls. retranslate fills in every text, including the language entries,
 * which are added empty and labelled there.
 */
#include "shell/SettingsTab.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

// Left widget, flexible space, right widget, with the same vertical margin above and below; the
// general rows use 4.
QHBoxLayout* row(QWidget* left, QWidget* right, int vertical) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, vertical, 0, vertical);
  layout->addWidget(left);
  layout->addStretch(1);
  layout->addWidget(right);
  return layout;
}

/// The LAN port on a small pill-coloured plate.
class PortValue : public ThemedLabel {
 public:
  // The 8/3 margins leave room on the plate around the digits.
  PortValue() : ThemedLabel(monospaceFont(11), Palette::textMid) { setContentsMargins(8, 3, 8, 3); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(Palette::pillBg());
      painter.drawRoundedRect(rect(), 4, 4);
    }
    ThemedLabel::paintEvent(event);
  }
};

}  // namespace

// The whole row is the button: pointing cursor, full width, fixed height.
AboutRow::AboutRow(std::string symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol)) {
  setFont(interFont(12, FontWeight::regular));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Height is one font line plus 12. The width of 200 is only a hint, since the policy expands
// horizontally.
QSize AboutRow::sizeHint() const { return {200, QFontMetrics(font()).height() + 12}; }

void AboutRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A pressed row draws at 0.7 opacity.
  painter.setOpacity(isDown() ? 0.7 : 1.0);
  painter.setFont(font());
  painter.setPen(Palette::textHi());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
  const int s = 12;
  // A 12 px symbol at the right edge, vertically centred. The device pixel ratio keeps it sharp on
  // high-density screens.
  painter.drawPixmap(width() - s, (height() - s) / 2, symbolPixmap(symbol_, Palette::textDim(), s, devicePixelRatioF()));
}

SettingsTab::SettingsTab(MainWindowModel& model, QWidget* parent) : TabPage(model, parent) {
  auto label = [] { return new ThemedLabel(interFont(12, FontWeight::regular), Palette::textHi); };
  title_ = makeTitle();
  column()->addWidget(title_);

  auto* general = addSection(8);
  generalHeader_ = new SectionHeader;
  general->addWidget(generalHeader_);
  auto* generalCard = new Card;
  // No spacing: the rows' own margins and the separators set the gaps.
  generalCard->body()->setSpacing(0);
  launchTitle_ = label();
  launchAtLogin_ = new Switch;
  launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
  generalCard->body()->addLayout(row(launchTitle_, launchAtLogin_, 4));
  generalCard->body()->addWidget(new Separator);
  minimizedTitle_ = label();
  startMinimized_ = new Switch;
  startMinimized_->setObjectName(QStringLiteral("startMinimized"));
  generalCard->body()->addLayout(row(minimizedTitle_, startMinimized_, 4));
  generalCard->body()->addWidget(new Separator);
  languageTitle_ = label();
  language_ = new QComboBox;
  // As wide as its longest entry in the font it is drawn with (a desktop
  // font may be larger than ours), and never narrower than 160.
  language_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  language_->setMinimumWidth(160);
  language_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Each entry starts with empty text. Its data holds the option as an int, the key that update()
  // and the activated handler use.
  for (auto option : kAllLanguageOptions) language_->addItem(QString(), static_cast<int>(option));
  generalCard->body()->addLayout(row(languageTitle_, language_, 4));
  general->addWidget(generalCard);

  auto* connection = addSection(8);
  connectionHeader_ = new SectionHeader;
  connection->addWidget(connectionHeader_);
  auto* connectionCard = new Card;
  portTitle_ = label();
  portValue_ = new PortValue;
  portValue_->setObjectName(QStringLiteral("lanPort"));
  connectionCard->body()->addLayout(row(portTitle_, portValue_, 0));
  connection->addWidget(connectionCard);

  auto* about = addSection(8);
  aboutHeader_ = new SectionHeader;
  about->addWidget(aboutHeader_);
  auto* aboutCard = new Card;
  aboutCard->body()->setSpacing(0);
  versionTitle_ = label();
  versionValue_ = new ThemedLabel(monospaceFont(11), Palette::textMid);
  // A vertical margin of 6 gives the version row, which has no switch, a height close to the link
  // rows below.
  aboutCard->body()->addLayout(row(versionTitle_, versionValue_, 6));
  website_ = new AboutRow("arrow.up.right.square");
  support_ = new AboutRow("arrow.up.right.square");
  licences_ = new AboutRow("chevron.right");
  quit_ = new AboutRow("power");
  // A separator goes before each row, the first one included, dividing it from the version row.
  for (auto* r : {website_, support_, licences_, quit_}) {
    aboutCard->body()->addWidget(new Separator);
    aboutCard->body()->addWidget(r);
  }
  about->addWidget(aboutCard);

  connect(launchAtLogin_, &QAbstractButton::toggled, this, [this](bool on) { model_.setLaunchAtLogin(on); });
  connect(startMinimized_, &QAbstractButton::toggled, this, [this](bool on) { model_.chooseStartMinimized(on); });
  // activated fires only for a user's choice, so update()'s setCurrentIndex does not send the
  // language back to the model.
  connect(language_, &QComboBox::activated, this, [this](int index) {
    model_.chooseLanguage(static_cast<LanguageOption>(language_->itemData(index).toInt()));
  });
  connect(website_, &QAbstractButton::clicked, this, [this] { model_.openWebsite(); });
  connect(support_, &QAbstractButton::clicked, this, [this] { model_.openSupport(); });
  connect(licences_, &QAbstractButton::clicked, this, [this] { model_.openOssLicenses(); });
  // Leaves the event loop with code 0 directly.
  connect(quit_, &QAbstractButton::clicked, this, [] { QCoreApplication::exit(0); });
  connect(&model_, &MainWindowModel::launchAtLoginChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::startMinimizedChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::languageOverrideChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::lanPortChanged, this, [this] { update(); });
  connect(&model_, &MainWindowModel::updateInfoChanged, this, [this] { update(); });
  retranslate();
}

void SettingsTab::update() {
  launchAtLogin_->setCheckedQuietly(model_.launchAtLogin());
  startMinimized_->setCheckedQuietly(model_.startMinimized());
  // findData gives -1 when the override has no entry; setCurrentIndex(-1) then clears the
  // selection.
  int index = language_->findData(static_cast<int>(model_.languageOverride()));
  if (index != language_->currentIndex()) language_->setCurrentIndex(index);
  portValue_->setTextIfChanged(QString::number(model_.lanPort()));
  const auto& info = model_.updateInfo();
  // For example, version 2.1 with build 40 shows "2.1 (40)".
  versionValue_->setTextIfChanged(q(info.currentVersion + " (" + info.build + ")"));
}

void SettingsTab::retranslate() {
  title_->setText(q(L("main.section.settings")));
  generalHeader_->setText(q(L("main.settings.section.general")));
  launchTitle_->setText(q(L("main.settings.row.launch_login")));
  minimizedTitle_->setText(q(L("main.settings.row.start_minimized")));
  languageTitle_->setText(q(L("main.settings.row.language")));
  for (int i = 0; i < language_->count(); ++i) {
    // Each entry is labelled by its own data, so this does not depend on the order of
    // kAllLanguageOptions.
    language_->setItemText(i, q(localizedTitle(static_cast<LanguageOption>(language_->itemData(i).toInt()))));
  }
  connectionHeader_->setText(q(L("main.settings.section.connection")));
  portTitle_->setText(q(L("main.settings.row.lan_port")));
  aboutHeader_->setText(q(L("main.settings.section.about")));
  versionTitle_->setText(q(L("main.settings.row.version")));
  website_->setText(q(L("main.settings.row.website")));
  support_->setText(q(L("main.settings.row.support")));
  licences_->setText(q(L("main.settings.row.licenses")));
  quit_->setText(q(L("main.settings.row.quit")));
  // Ends in update(), so the picker's selection and the values are reapplied after the texts
  // change.
  update();
}

}  // namespace qmz
